#pragma once
// What a photo file's container says before any pixel is decoded: its format,
// stored size, embedded ICC profile and EXIF block.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/vision/image.hpp"

namespace platform::vision::detail {

struct Container {
    Format format = Format::unknown;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> tiff_orientation;
    bool truncated = false;  // a JPEG whose scan never reaches its end marker  // from IFD0 of a TIFF file
    std::vector<std::uint8_t> icc;
    // A TIFF header and its IFDs ("II*\0" or "MM\0*" first), as libexif reads them.
    std::vector<std::uint8_t> exif;
};

Container read_container(std::span<const std::uint8_t> data);

void read_exif(std::span<const std::uint8_t> tiff, ImageProperties& into);

}  // namespace platform::vision::detail
