/*
 * Wraps the platform's decoding and scaling of images so that a result has four bytes per pixel
 * and no side longer than the caller's maximum. The entry points validate the maximum, call the
 * platform and pass the outcome through checked; the byte-vector overload first builds an image
 * source. Every failure here is reported as invalidImage.
 */
#include "ov_apple/normalized_image.hpp"

namespace ov_apple {
namespace {

// The upper limit of 4096 also makes the later casts from std::int64_t to int lossless, so callers
// test this before casting.
bool valid_maximum(std::int64_t m) { return m >= 1 && m <= 4096; }

// The side checks come before the size product, so no negative side enters it, and the std::size_t
// cast widens it. A 768 by 512 image must hold 768 * 512 * 4 = 1572864 bytes.
Result<platform::vision::Image> checked(platform::vision::DecodeResult<platform::vision::Image> image,
                                  std::int64_t maxDimension) {
    // The layer promises this layout; a broken promise must not reach the sink.
    if (!image || image->width < 1 || image->height < 1 || image->width > maxDimension ||
        image->height > maxDimension || image->bytes().size() != std::size_t(image->width) * image->height * 4)
        return std::unexpected(Failure(OVAppleError::invalidImage()));
    return *std::move(image);
}

}  // namespace

Result<OVNormalizedImage> OVNormalizedImage::decode(const platform::vision::ImageSource& source,
                                                    std::int64_t maxDimension) {
    if (!valid_maximum(maxDimension)) return std::unexpected(Failure(OVAppleError::invalidImage()));
    auto image = checked(platform::vision::decode(source, int(maxDimension)), maxDimension);
    if (!image) return std::unexpected(image.error());
    return OVNormalizedImage(*std::move(image));
}

Result<OVNormalizedImage> OVNormalizedImage::decode(std::vector<std::uint8_t> data, std::int64_t maxDimension) {
    auto source = platform::vision::ImageSource::from_bytes(std::move(data));
    if (!source) return std::unexpected(Failure(OVAppleError::invalidImage()));
    return decode(*source, maxDimension);
}

Result<OVNormalizedImage> OVNormalizedImage::normalize(const platform::vision::Image& image, std::uint32_t orientation,
                                                       std::int64_t maxDimension) {
    if (!valid_maximum(maxDimension)) return std::unexpected(Failure(OVAppleError::invalidImage()));
    auto out = checked(platform::vision::normalize(image, orientation, int(maxDimension)), maxDimension);
    if (!out) return std::unexpected(out.error());
    return OVNormalizedImage(*std::move(out));
}

}  // namespace ov_apple
