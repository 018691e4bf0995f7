#pragma once
// The one picture form both photo adapters analyse and push: upright, sRGB,
// premultiplied RGBA over opaque white, at most maxDimension a side. The
// image and rgba share one buffer; copies share it too.

#include <cstdint>
#include <span>
#include <vector>

#include "ov_apple/error.hpp"
#include "platform/vision/image.hpp"

namespace ov_apple {

class OVNormalizedImage {
public:
    static constexpr std::int64_t preprocessingVersion = 1;

    // maxDimension outside 1..4096, or a picture that cannot be decoded: invalidImage.
    static Result<OVNormalizedImage> decode(const platform::vision::ImageSource& source, std::int64_t maxDimension);
    static Result<OVNormalizedImage> decode(std::vector<std::uint8_t> data, std::int64_t maxDimension);
    // orientation: EXIF 1..8.
    static Result<OVNormalizedImage> normalize(const platform::vision::Image& image, std::uint32_t orientation,
                                               std::int64_t maxDimension);

    const platform::vision::Image& image() const { return image_; }
    std::span<const std::uint8_t> rgba() const { return image_.bytes(); }
    std::int64_t width() const { return image_.width; }
    std::int64_t height() const { return image_.height; }

private:
    explicit OVNormalizedImage(platform::vision::Image image) : image_(std::move(image)) {}
    platform::vision::Image image_;
};

}  // namespace ov_apple
