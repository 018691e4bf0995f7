#pragma once
// Pictures for tests: generated scenes and their encodings in every format
// the decoder takes, with an EXIF orientation where one is asked for.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vision/image.hpp"

typedef struct tiff TIFF;  // libtiff's handle, as tiffio.h names it
struct jpeg_compress_struct;

namespace platform::vision::testing {

enum class Encoding { jpeg, png, tiff, webp, heic };

// Straight RGBA, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint8_t* at(int x, int y) { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// Rectangles and discs of seeded colours over a seeded gradient.
Picture scene(int width, int height, std::uint32_t seed);
// Four solid quadrants (red, green top; blue, yellow bottom): any turn or mirror shows.
Picture quadrants(int width, int height);

// A box in pixels, origin top-left.
struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
};

// A white page with lines of dark printed words; `lines`, when given, gets
// the box of each line's ink.
Picture printed_page(int width, int height, std::vector<PixelBox>* lines = nullptr);

// Four corners in pixels, clockwise from the top left.
using Quad = std::array<std::array<double, 2>, 4>;
// A wood-grain table photographed from above with printed light sheets lying
// on it, each seen in perspective within its quad.
Picture sheets_on_table(int width, int height, const std::vector<Quad>& sheets, std::uint32_t seed = 7);

// The scene with seeded grain, so that even its lossless files are large.
Picture grainy(int width, int height, std::uint32_t seed);

// The picture under a Gaussian blur of `sigma` pixels, as from a camera out of focus.
Picture blurred(const Picture& picture, double sigma);

std::vector<std::uint8_t> encode(const Picture& picture, Encoding encoding, int quality = 90);
// A JPEG with an APP1 EXIF block holding the orientation and, when given, the
// original date, its offset and a GPS date and time.
std::vector<std::uint8_t> jpeg_with_exif(const Picture& picture, std::uint16_t orientation,
                                         const std::string& date_original = {}, const std::string& offset = {},
                                         const std::string& gps_date = {}, double gps_seconds_of_day = -1);

// A JPEG written by libjpeg at quality 95 from samples of `components`
// channels in libjpeg's colour space `space` (a J_COLOR_SPACE), stored in
// that space, with `icc` embedded; for CMYK whether Adobe's marker says the
// inks are stored inverted; `tune` changes libjpeg's settings last.
std::vector<std::uint8_t> jpeg_of_samples(const std::vector<std::uint8_t>& samples, int width, int height,
                                          int components, int space, const std::vector<std::uint8_t>& icc = {},
                                          bool adobe = false,
                                          const std::function<void(jpeg_compress_struct*)>& tune = {});

// A JPEG carrying `icc` in APP2 chunks.
std::vector<std::uint8_t> jpeg_with_icc(const Picture& picture, const std::vector<std::uint8_t>& icc);
// An RGB profile with sRGB primaries and a linear (gamma 1) response.
std::vector<std::uint8_t> linear_rgb_profile();
// A grey profile with a linear (gamma 1) response.
std::vector<std::uint8_t> linear_grey_profile();
// lcms2's sRGB profile.
std::vector<std::uint8_t> srgb_profile();

// A TIFF that `write` makes through libtiff in memory: its fields, then its
// strips or tiles. `mode` is libtiff's: "w" in the machine's byte order, "wb"
// big-endian.
std::vector<std::uint8_t> tiff_in_memory(const std::function<void(TIFF*)>& write, const char* mode = "w");

// Where the samples of a TIFF go: strips (one when rows_per_strip is 0) or
// tiles, each pixel's samples together or in planes of their own.
struct TiffLayout {
    std::uint32_t rows_per_strip = 0;
    std::uint32_t tile_width = 0, tile_length = 0;  // tiled when set
    bool planes = false;
};

// A TIFF of `samples`: rows top to bottom, each pixel's samples together,
// each sample `sample_bytes` long in the machine's byte order. Its size,
// sample count, sample size and layout are set here; `fields` sets the rest
// (photometric, compression, sample format, ...).
std::vector<std::uint8_t> tiff_of_samples(int width, int height, int samples_per_pixel, int sample_bytes,
                                          const std::vector<std::uint8_t>& samples, const TiffLayout& layout,
                                          const std::function<void(TIFF*)>& fields, const char* mode = "w");

// The picture's colour as 32-bit floating-point samples, each its 8-bit value
// over 255, as converters write an ordinary sRGB photo in floating point:
// nothing in the file says how the values are encoded. Alpha is dropped.
std::vector<std::uint8_t> float_tiff(const Picture& picture);

// A side x side RGBA TIFF of 16-bit ramps with straight alpha in one deflate
// strip, or in one tile when `tiled`: a small file, as a hostile one is,
// that decodes to far more.
std::vector<std::uint8_t> ramp_rgba16_tiff(std::uint32_t side, bool tiled);

std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace platform::vision::testing
