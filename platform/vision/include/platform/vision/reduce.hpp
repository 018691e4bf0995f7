#pragma once
// Small reductions of a decoded picture for quick measures, and its
// encoding as a JPEG in memory.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/vision/image.hpp"

namespace platform::vision {

// The whole picture stretched over width x height 8-bit grey pixels (rows
// top to bottom, area averaging, Rec. 601 weights); none for an empty
// picture or a size below 1.
std::optional<std::vector<std::uint8_t>> grey_reduction(const Image& image, int width, int height);

// Baseline JPEG of the picture at `quality` (0..100), no metadata; none
// when the encoder refuses it.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);

}  // namespace platform::vision
