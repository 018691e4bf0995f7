#pragma once
// The review of one local photo folder: images that look like one met
// shortly before, soft images, possible blinks and poorly captured faces
// become findings with a reduced preview; an exact-duplicate pass and a
// completion event follow. Nothing is moved or deleted here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/vision/image.hpp>
#include <platform/vision/requests.hpp>

#include "ov_native/error.hpp"

namespace ov_native {

class OVMacEngine;

inline constexpr int kPhotoThumbnailSide = 768;
inline constexpr std::size_t kPhotoWindow = 300;
inline constexpr int kPhotoHashBits = 5;
inline constexpr double kPhotoBrightnessSpread = 18.0;
inline constexpr double kPhotoSharpnessFloor = 45.0;
inline constexpr double kPhotoQualityFloor = 0.35;
inline constexpr double kPhotoEyeRatioFloor = 0.12;

// A 9x8 difference hash (bit r*8+c set when pixel (r, c) is brighter than
// its right neighbour) and the mean grey of those 72 pixels.
struct DifferenceHash {
    std::uint64_t bits = 0;
    double brightness = 0;
};

struct FaceReadings {
    std::optional<double> lowest_quality;
    bool possible_blink = false;
};

// The measures of one image. Each stage can be replaced on its own, which
// tests do; the defaults decode with the vision layer and detect faces
// with its requests.
class PhotoAnalyser {
public:
    explicit PhotoAnalyser(const platform::vision::RequestFactory& requests = platform::vision::linux_requests(),
                           platform::vision::DecodeLimits limits = {});
    virtual ~PhotoAnalyser() = default;

    // The upright picture, longest side at most 768; none when the file
    // cannot be opened or decoded within the limits.
    virtual std::optional<platform::vision::Image> thumbnail(const std::string& path) const;
    // None when the 9x8 reduction cannot be made.
    virtual std::optional<DifferenceHash> difference_hash(const platform::vision::Image& image) const;
    // The variance of the Laplacian over the 64x64 grey reduction.
    virtual double sharpness(const platform::vision::Image& image) const;
    // Request errors are dropped; what they left is read as it is.
    virtual FaceReadings faces(const platform::vision::Image& image) const;
    // The preview's JPEG bytes at quality 0.8; none when it cannot be encoded.
    virtual std::optional<std::vector<std::uint8_t>> preview(const platform::vision::Image& image) const;

private:
    const platform::vision::RequestFactory* requests_;
    platform::vision::DecodeLimits limits_;
};

// The rules over raw measures, apart from any picture.
DifferenceHash difference_hash_of(const std::uint8_t (&grey)[72]);
double laplacian_variance(const std::vector<std::uint8_t>& grey64);
bool similar(const DifferenceHash& a, const DifferenceHash& b);
FaceReadings read_faces(const std::optional<std::vector<platform::vision::FaceObservation>>& quality,
                        const std::optional<std::vector<platform::vision::FaceObservation>>& landmarks);

struct PhotoReviewOptions {
    std::shared_ptr<const PhotoAnalyser> analyser;  // the default one when empty
};

// "PhotoPreviews" beside the engine's history folder: where the previews go.
std::string photo_preview_folder(const OVMacEngine& engine);

// Reviews the folder for the job; ends with a "complete" event. Fails with
// the folder's check, "Select a photo folder", "Cannot read selected
// folder", the cancellation error, or an image's check, snapshot or
// preview-folder failure (findings made before stay).
Result<void> scan_photo_folder(OVMacEngine& engine, const std::string& job, const std::string& path,
                               const PhotoReviewOptions& options = {});

}  // namespace ov_native
