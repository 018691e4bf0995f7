// Any bytes as a photo file: properties, then a decode to 256 under a small
// pixel bound. Nothing may crash, and a decoded picture keeps its layout.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/vision/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::vision::DecodeLimits limits;
    limits.max_pixels = 1u << 22;
    auto source = platform::vision::ImageSource::from_bytes(std::vector<std::uint8_t>(data, data + size), limits);
    if (!source) return 0;
    auto image = platform::vision::decode(*source, 256);
    if (image) {
        FUZZ_CHECK(image->width >= 1 && image->height >= 1 && image->width <= 256 && image->height <= 256, "size");
        FUZZ_CHECK(image->bytes().size() == std::size_t(image->width) * image->height * 4, "buffer");
        for (std::size_t i = 3; i < image->bytes().size(); i += 4) FUZZ_CHECK(image->bytes()[i] == 255, "alpha");
    }
    return 0;
}
