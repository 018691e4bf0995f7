#pragma once
// Frontal faces with eye points, by dlib's HOG detector and its 68-point
// landmark model (Debian's libdlib-data).

#include <atomic>
#include <expected>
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
};

struct FaceOptions {
    // TARNWELL_FACE_LANDMARKS when set, else this.
    std::string landmark_model = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
};

// Fails with the cancellation error once `cancel` is set between faces, and
// with a "face_model_unavailable" error when the model cannot be loaded.
std::expected<std::vector<DetectedFace>, VisionError> detect_faces(const Image& image,
                                                                   const std::atomic<bool>* cancel = nullptr,
                                                                   const FaceOptions& options = {});

}  // namespace platform::vision
