#pragma once
// JPEG, PNG, TIFF and WebP decoded from positioned reads of the file, on
// demand, each row handed to a RowSink as the codec gives it (WebP's scaled
// by libwebp as it decodes): neither the file nor a full-size bitmap is held,
// interlaced PNG excepted, whose codec gives no row before the last pass, and
// a TIFF tile or a strip libtiff's RGBA reader takes, which is decoded whole.

#include <algorithm>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "input.hpp"
#include "pixels.hpp"
#include "platform/vision/image.hpp"

namespace platform::vision::detail {

// No side, or more pixels than a decode may allocate.
inline bool beyond_pixel_bound(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    return width == 0 || height == 0 || width > 65535 * 4 || height > 65535 * 4 || width * height > max_pixels;
}

inline std::unexpected<DecodeError> refused(std::string reason) {
    return std::unexpected(DecodeError{std::move(reason)});
}

// The target no larger than what the codec gives.
inline cv::Size within(cv::Size target, int width, int height) {
    return {std::clamp(target.width, 1, width), std::clamp(target.height, 1, height)};
}

struct RowPlan {
    const Profile& profile;
    // The scaled picture in the file's own orientation.
    cv::Size target;
    std::uint64_t max_pixels;
    // JPEG only: the DCT reduction, 1, 2, 4 or 8.
    int denominator = 1;
};

// Each answers the picture as 8-bit BGR at `target` (or smaller when the
// reduced decode gives fewer pixels), in sRGB, composited over white.
DecodeResult<cv::Mat> decode_jpeg_rows(const Input& input, const RowPlan& plan);
DecodeResult<cv::Mat> decode_png_rows(const Input& input, const RowPlan& plan);
DecodeResult<cv::Mat> decode_tiff_rows(const Input& input, const RowPlan& plan);
DecodeResult<cv::Mat> decode_webp_rows(const Input& input, const RowPlan& plan);

}  // namespace platform::vision::detail
