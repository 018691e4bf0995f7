#pragma once
// JPEG written with libjpeg itself: OpenCV's codecs would cost some forty
// megabytes resident for the rest of the program's life once loaded.

#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <optional>
#include <span>
#include <vector>

#include <jpeglib.h>

namespace platform::vision::jpeg {

// Rows of RGBA pixels as a baseline JPEG at `quality` (1..100); none on a
// libjpeg error.
std::optional<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* rgba, int width, int height, int quality);

}  // namespace platform::vision::jpeg
