/*
 * Makes a small grey copy or a JPEG of an RGBA picture, refusing with an empty result any picture
 * whose buffer does not match its stated size.
 */
#include "platform/vision/reduce.hpp"

#include "jpeg.hpp"

#include <algorithm>
#include <exception>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace platform::vision {
namespace {

// The sign tests come first because a negative size would turn huge in the unsigned product, and
// the pointer is tested before it is followed.
bool well_formed(const Image& image) {
    return image.width > 0 && image.height > 0 && image.rgba &&
           image.rgba->size() == std::size_t(image.width) * std::size_t(image.height) * 4;
}

// Shares the picture's pixels without copying, so the result must only be read, and only while the
// picture lives.
cv::Mat view(const Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba->data()));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> grey_reduction(const Image& image, int width, int height) {
    if (!well_formed(image) || width < 1 || height < 1) return std::nullopt;
    try {
        cv::Mat grey;
        cv::cvtColor(view(image), grey, cv::COLOR_RGBA2GRAY);
        std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(height));
        // Wraps the output vector. Size and type already match what resize produces, so it writes
        // here and does not allocate a buffer of its own.
        cv::Mat reduced(height, width, CV_8UC1, out.data());
        cv::resize(grey, reduced, reduced.size(), 0, 0, cv::INTER_AREA);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality) {
    if (!well_formed(image)) return std::nullopt;
    // A quality above the range is lowered to 100, not refused.
    return jpeg::encode_rgba(image.rgba->data(), image.width, image.height, std::clamp(quality, 0, 100));
}

}  // namespace platform::vision
