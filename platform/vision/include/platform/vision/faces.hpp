#pragma once
// Frontal faces with eye points, by dlib's HOG detector and its 68-point
// landmark model (Debian's libdlib-data).

#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/vision/image.hpp"
#include "platform/vision/requests.hpp"

namespace platform::vision {

struct DetectedFace {
    Box bounds;                     // fractions of the picture, origin lower-left
    double confidence = 1.0;        // the detector gives no probability
    std::vector<PointD> left_eye;   // landmarks 36..41, fractions of `bounds`, origin lower-left
    std::vector<PointD> right_eye;  // landmarks 42..47
    std::vector<PointD> shape;      // all 68 landmarks in picture pixels, origin top-left
};

struct FaceOptions {
    // TARNWELL_FACE_LANDMARKS when set, else this.
    std::string landmark_model = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
};

// The face models (about 100 MB) load on the first detection and stay for
// the next picture. A job that detects faces holds them for its run: when the
// last hold ends they are freed, with the detectors' buffers and the
// remembered detection.
class FaceModelHold {
public:
    FaceModelHold();
    ~FaceModelHold();
    FaceModelHold(const FaceModelHold&) = delete;
    FaceModelHold& operator=(const FaceModelHold&) = delete;
};

// Whether the face models are in memory now.
bool face_models_loaded() noexcept;

// Detections of one picture are kept while its pixels live, so the
// landmark and capture-quality requests over the same picture detect once.
// Fails with the cancellation error once `cancel` is set between faces, and
// with a "face_model_unavailable" error when the model cannot be loaded.
std::expected<std::vector<DetectedFace>, VisionError> detect_faces(const Image& image,
                                                                   const std::atomic<bool>* cancel = nullptr,
                                                                   const FaceOptions& options = {});

// How well a face was captured, each part from 0 (unusable) to 1.
struct CaptureQuality {
    double sharpness = 0;  // fine detail in the face against its contrast
    double exposure = 0;   // the face's brightness within a usable range, little clipping
    double pose = 0;       // frontal and level
    double overall = 0;    // sharpness × √(exposure × pose): a soft face is never a good capture
};

CaptureQuality capture_quality(const Image& image, const DetectedFace& face);

// The pose part from the 68 landmark points: 1 for a frontal, level face,
// falling as the head turns or tilts; 1 when the points are missing.
double pose_score(std::span<const PointD> shape);

}  // namespace platform::vision
