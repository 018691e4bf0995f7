#pragma once
// What a photo file's container says before any pixel is decoded: its format,
// stored size, embedded ICC profile and EXIF block.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "input.hpp"
#include "platform/vision/image.hpp"

namespace platform::vision::detail {

struct Container {
    Format format = Format::unknown;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> tiff_orientation;  // from IFD0 of a TIFF file
    std::vector<std::uint8_t> icc;
    // A TIFF header and its IFDs ("II*\0" or "MM\0*" first), as libexif reads them.
    std::vector<std::uint8_t> exif;
};

// Reads the header parts only, never the pixel data.
Container read_container(const Input& input);

// The canvas of each derived image (grid or overlay) of a HEIF file: what
// libheif allocates when it decodes one, whatever the image's header says.
struct Canvas {
    std::uint64_t width = 0, height = 0;
};
// None when a derived image's canvas cannot be read.
std::optional<std::vector<Canvas>> read_heif_canvases(const Input& input);

void read_exif(std::span<const std::uint8_t> tiff, ImageProperties& into);

}  // namespace platform::vision::detail
