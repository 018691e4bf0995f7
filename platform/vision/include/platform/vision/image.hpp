#pragma once
// Decoding photos into the one picture form the analysis works on: upright,
// sRGB, 8-bit RGBA composited over opaque white, scaled down to a maximum side.
// JPEG (at a reduced DCT scale when the target allows it), PNG, TIFF and WebP
// are decoded from positioned reads by their own libraries, HEIC and HEIF by
// libheif. Every decoder checks the pixel count of the header against a bound
// before it allocates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::vision {

// Premultiplied RGBA rows top to bottom, every alpha 255. Copies share the
// pixels, which never change once made.
struct Image {
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> rgba;

    std::span<const std::uint8_t> bytes() const {
        return rgba ? std::span<const std::uint8_t>(*rgba) : std::span<const std::uint8_t>();
    }
};

struct DecodeError {
    std::string reason;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

enum class Format { unknown, jpeg, png, tiff, webp, heif };

// What the file says about itself, read without decoding pixels.
struct ImageProperties {
    Format format = Format::unknown;
    std::optional<std::int64_t> pixel_width;   // as stored, before orientation
    std::optional<std::int64_t> pixel_height;
    std::optional<std::uint32_t> orientation;  // EXIF 1..8
    std::optional<std::string> exif_date_time_original;    // "yyyy:MM:dd HH:mm:ss"
    std::optional<std::string> exif_offset_time_original;  // "+02:00"
    std::optional<std::string> gps_date_stamp;             // "yyyy:MM:dd"
    std::optional<std::string> gps_time_stamp;             // "HH:mm:ss" or "HH:mm:ss.SSS"
    bool has_icc_profile = false;
};

struct DecodeLimits {
    // Past this many pixels in the header nothing is allocated.
    std::uint64_t max_pixels = 200'000'000;
    std::uint64_t max_file_bytes = 1ull << 30;
};

// Copies up to into.size() bytes from `offset`; fewer only at the end of the
// data or on a failed read (then 0).
using ReadCallback = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

namespace detail {
struct HeifFile;
class Input;
}

// The bytes of one photo file and its properties.
class ImageSource {
public:
    // A file of `size` bytes read through the callback, never whole: the
    // properties come from the header parts now and the pixels from pieces
    // of at most 64 KiB read when it is decoded, so the source keeps the
    // callback (and what it holds). A read that gives fewer bytes than asked
    // fails what needed them.
    static DecodeResult<ImageSource> from_callback(const ReadCallback& read, std::uint64_t size,
                                                   const DecodeLimits& limits = {});
    static DecodeResult<ImageSource> from_bytes(std::vector<std::uint8_t> bytes, const DecodeLimits& limits = {});

    const ImageProperties& properties() const { return properties_; }
    const DecodeLimits& limits() const { return limits_; }
    // The embedded ICC profile of a JPEG, PNG, TIFF or WebP file (HEIF keeps its own).
    std::span<const std::uint8_t> icc_profile() const { return *icc_; }

private:
    friend DecodeResult<Image> decode(const ImageSource& source, int max_dimension);
    static DecodeResult<ImageSource> from_input(std::shared_ptr<const detail::Input> input, const DecodeLimits& limits);
    std::shared_ptr<const detail::Input> input_;
    // The opened HEIF file, shared by copies; none for other formats.
    std::shared_ptr<detail::HeifFile> heif_;
    std::shared_ptr<const std::vector<std::uint8_t>> icc_;
    ImageProperties properties_;
    DecodeLimits limits_;
};

// The photo decoded, colour-converted to sRGB, composited over white, turned
// upright by its orientation and scaled (INTER_AREA) so neither side exceeds
// max_dimension; a smaller picture keeps its size.
DecodeResult<Image> decode(const ImageSource& source, int max_dimension);

// An already decoded picture turned by an EXIF orientation (1..8) and scaled
// down the same way.
DecodeResult<Image> normalize(const Image& image, std::uint32_t orientation, int max_dimension);

// Straight RGBA (any alpha) into the picture form: composited over white.
Image from_rgba(int width, int height, std::span<const std::uint8_t> rgba);

// The size after scaling (w, h) down so that neither side exceeds max_dimension.
std::pair<int, int> fitted_size(int width, int height, int max_dimension);

}  // namespace platform::vision
