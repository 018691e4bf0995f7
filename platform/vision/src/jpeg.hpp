#pragma once
// JPEG read and written with libjpeg itself: photos are mostly JPEGs, and
// OpenCV's codecs cost some forty megabytes resident for the rest of the
// program's life once their module is loaded (codecs.hpp), so a JPEG never
// loads them but for a colour model libjpeg does not convert.

#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <optional>
#include <span>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>

namespace platform::vision::jpeg {

// The pixels in `space` (JCS_EXT_BGR, JCS_GRAYSCALE or JCS_CMYK), reduced by
// the DCT to 1/`denominator`; `inverted`, when given, tells whether Adobe's
// marker says CMYK inks are stored inverted. Empty on any libjpeg error, for
// a conversion libjpeg does not make, and for CMYK asked of a file without
// four components.
cv::Mat pixels(std::span<const std::uint8_t> data, int denominator, J_COLOR_SPACE space, bool* inverted = nullptr);

// Rows of RGBA pixels as a baseline JPEG at `quality` (1..100); none on a
// libjpeg error.
std::optional<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* rgba, int width, int height, int quality);

}  // namespace platform::vision::jpeg
