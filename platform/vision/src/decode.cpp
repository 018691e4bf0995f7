#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <libheif/heif.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "container.hpp"
#include "input.hpp"
#include "pixels.hpp"
#include "platform/vision/image.hpp"
#include "stream_codecs.hpp"

namespace platform::vision {
namespace {

std::unexpected<DecodeError> fail(std::string reason) { return std::unexpected(DecodeError{std::move(reason)}); }

}  // namespace

// One opened HEIF file, from which libheif fetches only what it needs. libheif
// keeps the reader's position here, so one decode at a time.
struct detail::HeifFile {
    std::shared_ptr<const Input> input;
    std::uint64_t position = 0;
    bool failed = false;  // a read failed: what libheif made of the file is not to be trusted
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    // What libheif will allocate for derived images; none when unreadable.
    std::optional<std::vector<detail::Canvas>> canvases;
    std::mutex lock;

    HeifFile() = default;
    HeifFile(const HeifFile&) = delete;
    HeifFile& operator=(const HeifFile&) = delete;
    ~HeifFile() {
        if (handle) heif_image_handle_release(handle);
        if (ctx) heif_context_free(ctx);
    }
};

namespace {

using detail::HeifFile;
using detail::Input;
using detail::Profile;
using detail::RowSink;
using detail::Samples;

HeifFile& file_of(void* user) { return *static_cast<HeifFile*>(user); }

std::int64_t heif_position(void* user) { return static_cast<std::int64_t>(file_of(user).position); }

// libheif wants all `size` bytes, and aborts on a read that fails once it
// knows the file's size: a failed read answers zeros and marks the file,
// whose source or decode is then refused.
int heif_read(void* data, std::size_t size, void* user) {
    HeifFile& f = file_of(user);
    if (!f.input->read_exact(f.position, std::span(static_cast<std::uint8_t*>(data), size))) {
        std::memset(data, 0, size);
        f.failed = true;
    }
    f.position += size;
    return 0;
}

int heif_seek(std::int64_t position, void* user) {
    HeifFile& f = file_of(user);
    if (position < 0 || static_cast<std::uint64_t>(position) > f.input->size()) return 1;
    f.position = static_cast<std::uint64_t>(position);
    return 0;
}

// The whole file is there from the start; only a wish beyond its end fails.
heif_reader_grow_status heif_wait_for_size(std::int64_t target, void* user) {
    return target >= 0 && static_cast<std::uint64_t>(target) <= file_of(user).input->size()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

constexpr heif_reader kHeifReader{1, &heif_position, &heif_read, &heif_seek, &heif_wait_for_size};

bool open_primary(HeifFile& h, heif_error opened) {
    if (opened.code != heif_error_Ok) return false;
    return heif_context_get_primary_image_handle(h.ctx, &h.handle).code == heif_error_Ok && h.handle;
}

std::shared_ptr<HeifFile> open_heif(std::shared_ptr<const Input> input) {
    auto h = std::make_shared<HeifFile>();
    if (!h->ctx) return nullptr;
    h->canvases = detail::read_heif_canvases(*input);
    h->input = std::move(input);
    if (!open_primary(*h, heif_context_read_from_reader(h->ctx, &kHeifReader, h.get(), nullptr)) || h->failed)
        return nullptr;
    return h;
}

std::vector<std::uint8_t> heif_exif(heif_image_handle* handle) {
    heif_item_id id;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return {};
    std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size < 4 || size > (16u << 20)) return {};
    std::vector<std::uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
    // The block starts with the offset of the TIFF header behind it.
    std::uint32_t skip = (std::uint32_t(block[0]) << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    if (skip > size - 4) return {};
    return {block.begin() + 4 + skip, block.end()};
}

std::vector<std::uint8_t> heif_icc(heif_image_handle* handle) {
    std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > (16u << 20)) return {};
    std::vector<std::uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return {};
    return icc;
}

void heif_properties(HeifFile& h, ImageProperties& p, std::vector<std::uint8_t>& exif) {
    p.pixel_width = heif_image_handle_get_width(h.handle);
    p.pixel_height = heif_image_handle_get_height(h.handle);
    exif = heif_exif(h.handle);
    p.has_icc_profile = heif_image_handle_get_raw_color_profile_size(h.handle) > 0;
}

bool too_many(std::uint64_t w, std::uint64_t h, const DecodeLimits& limits) {
    return detail::beyond_pixel_bound(w, h, limits.max_pixels);
}

// Turns the stored picture upright for an EXIF orientation.
void orient(cv::Mat& m, std::uint32_t orientation) {
    switch (orientation) {
    case 2: cv::flip(m, m, 1); break;
    case 3: cv::rotate(m, m, cv::ROTATE_180); break;
    case 4: cv::flip(m, m, 0); break;
    case 5: cv::transpose(m, m); break;
    case 6: cv::rotate(m, m, cv::ROTATE_90_CLOCKWISE); break;
    case 7: cv::transpose(m, m); cv::rotate(m, m, cv::ROTATE_180); break;
    case 8: cv::rotate(m, m, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: break;
    }
}

bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// The size, in the file's own orientation, whose upright form fits.
cv::Size stored_size(int width, int height, std::uint32_t orientation, int max_dimension) {
    const bool swap = swaps_sides(orientation);
    auto [w, h] = fitted_size(swap ? height : width, swap ? width : height, max_dimension);
    return swap ? cv::Size(h, w) : cv::Size(w, h);
}

// Scaled, upright and packed as RGBA with opaque alpha.
Image finish(cv::Mat bgr, std::uint32_t orientation, int max_dimension) {
    const cv::Size stored = stored_size(bgr.cols, bgr.rows, orientation, max_dimension);
    const bool swap = swaps_sides(orientation);
    const int w = swap ? stored.height : stored.width, h = swap ? stored.width : stored.height;
    if (stored != bgr.size()) cv::resize(bgr, bgr, stored, 0, 0, cv::INTER_AREA);
    orient(bgr, orientation);
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
    cv::Mat rgba(h, w, CV_8UC4, buffer->data());
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return Image{w, h, std::move(buffer)};
}

bool valid_dimension(int max_dimension) { return max_dimension >= 1 && max_dimension <= 4096; }

DecodeResult<Image> decode_heif(HeifFile& h, const DecodeLimits& limits, int max_dimension) {
    const std::scoped_lock hold(h.lock);
    int w = heif_image_handle_get_width(h.handle), hh = heif_image_handle_get_height(h.handle);
    if (w <= 0 || hh <= 0 || too_many(std::uint64_t(w), std::uint64_t(hh), limits)) return fail("too many pixels");
    // A grid or overlay is decoded onto its own canvas, which its header's
    // size does not bound.
    if (!h.canvases) return fail("unreadable heif");
    for (const detail::Canvas& canvas : *h.canvases)
        if (too_many(canvas.width, canvas.height, limits)) return fail("too many pixels");
    bool alpha = heif_image_handle_has_alpha_channel(h.handle);
    heif_image* img = nullptr;
    // The container's rotations and mirrors are applied by the decoder.
    heif_error e = heif_decode_image(h.handle, &img, heif_colorspace_RGB,
                                     alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (h.failed) {
        if (img) heif_image_release(img);
        return fail("short read");
    }
    if (e.code != heif_error_Ok || !img) return fail("heif decode failed");
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    int pw = heif_image_get_width(img, heif_channel_interleaved), ph = heif_image_get_height(img, heif_channel_interleaved);
    if (!plane || pw <= 0 || ph <= 0) {
        heif_image_release(img);
        return fail("heif without pixels");
    }
    const Profile profile(heif_icc(h.handle));
    cv::Mat bgr;
    try {
        RowSink sink(pw, ph, alpha ? Samples::rgba : Samples::rgb, profile, stored_size(pw, ph, 1, max_dimension));
        for (int y = 0; y < ph; ++y) sink.push(plane + std::size_t(y) * std::size_t(stride));
        bgr = sink.finish();
    } catch (...) {
        heif_image_release(img);
        throw;
    }
    heif_image_release(img);
    if (bgr.empty()) return fail("heif pixels");
    return finish(std::move(bgr), 1, max_dimension);
}

// The DCT reduction that still leaves the target size: 8, 4, 2 or 1.
int dct_denominator(const ImageProperties& p, int max_dimension) {
    const int longer = int(std::max(*p.pixel_width, *p.pixel_height));
    for (const int f : {8, 4, 2}) {
        if ((longer + f - 1) / f >= max_dimension) return f;
    }
    return 1;
}

}  // namespace

std::pair<int, int> fitted_size(int width, int height, int max_dimension) {
    int longer = std::max(width, height);
    if (longer <= max_dimension) return {width, height};
    double scale = double(max_dimension) / longer;
    int w = std::clamp(int(std::lround(width * scale)), 1, max_dimension);
    int h = std::clamp(int(std::lround(height * scale)), 1, max_dimension);
    return {w, h};
}

DecodeResult<ImageSource> ImageSource::from_input(std::shared_ptr<const detail::Input> input,
                                                  const DecodeLimits& limits) {
    if (input->size() > limits.max_file_bytes) return fail("file too large");
    ImageSource source;
    source.limits_ = limits;
    auto c = detail::read_container(*input);
    ImageProperties& p = source.properties_;
    p.format = c.format;
    if (c.format == Format::heif) {
        source.heif_ = open_heif(input);
        // A failed read or a file that changed while libheif read its boxes.
        if (!source.heif_) return fail("unreadable heif");
        heif_properties(*source.heif_, p, c.exif);
    } else {
        if (c.width) p.pixel_width = *c.width;
        if (c.height) p.pixel_height = *c.height;
        p.has_icc_profile = !c.icc.empty();
    }
    detail::read_exif(c.exif, p);
    if (c.tiff_orientation) p.orientation = c.tiff_orientation;
    source.icc_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(c.icc));
    source.input_ = std::move(input);
    return source;
}

DecodeResult<ImageSource> ImageSource::from_bytes(std::vector<std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return fail("file too large");
    return from_input(Input::over(std::move(bytes)), limits);
}

DecodeResult<ImageSource> ImageSource::from_callback(const ReadCallback& read, std::uint64_t size,
                                                     const DecodeLimits& limits) {
    if (size > limits.max_file_bytes) return fail("file too large");
    if (!read) return fail("short read");
    auto input = Input::over(read, size);
    // The head names the format; fewer bytes than the file holds there is a
    // failed read or a file that changed.
    std::uint8_t head[64];
    if (!input->read_exact(0, std::span(head, std::size_t(std::min<std::uint64_t>(size, sizeof head)))))
        return fail("short read");
    return from_input(std::move(input), limits);
}

DecodeResult<Image> decode(const ImageSource& source, int max_dimension) {
    if (!valid_dimension(max_dimension)) return fail("maximum dimension outside 1..4096");
    const ImageProperties& p = source.properties();
    try {
        if (p.format == Format::heif) {
            if (!source.heif_) return fail("unreadable heif");
            return decode_heif(*source.heif_, source.limits(), max_dimension);
        }
        if (p.format == Format::unknown) return fail("not an image");
        if (!p.pixel_width || !p.pixel_height ||
            too_many(std::uint64_t(*p.pixel_width), std::uint64_t(*p.pixel_height), source.limits()))
            return fail("missing or excessive pixel size");
        std::uint32_t orientation = p.orientation.value_or(1);
        if (orientation < 1 || orientation > 8) orientation = 1;
        const Profile profile(source.icc_profile());
        const int w = int(*p.pixel_width), h = int(*p.pixel_height);
        detail::RowPlan plan{profile, stored_size(w, h, orientation, max_dimension), source.limits().max_pixels};
        DecodeResult<cv::Mat> m = fail("not an image");
        switch (p.format) {
        case Format::jpeg:
            plan.denominator = dct_denominator(p, max_dimension);
            m = detail::decode_jpeg_rows(*source.input_, plan);
            break;
        case Format::png: m = detail::decode_png_rows(*source.input_, plan); break;
        case Format::tiff: m = detail::decode_tiff_rows(*source.input_, plan); break;
        case Format::webp: m = detail::decode_webp_rows(*source.input_, plan); break;
        default: break;
        }
        if (!m) return std::unexpected(m.error());
        return finish(*std::move(m), orientation, max_dimension);
    } catch (...) {
        return fail("decoder failure");
    }
}

DecodeResult<Image> normalize(const Image& image, std::uint32_t orientation, int max_dimension) {
    if (!valid_dimension(max_dimension)) return fail("maximum dimension outside 1..4096");
    if (image.width <= 0 || image.height <= 0 || !image.rgba ||
        image.rgba->size() != std::size_t(image.width) * image.height * 4)
        return fail("malformed picture");
    if (orientation < 1 || orientation > 8) return fail("orientation outside 1..8");
    try {
        cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba->data()));
        cv::Mat bgr;
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);  // already over white
        return finish(std::move(bgr), orientation, max_dimension);
    } catch (...) {
        return fail("normalise failure");
    }
}

Image from_rgba(int width, int height, std::span<const std::uint8_t> rgba) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(rgba.begin(), rgba.end());
    for (std::size_t i = 0; i + 3 < buffer->size(); i += 4) {
        unsigned a = (*buffer)[i + 3];
        for (int c = 0; c < 3; ++c)
            (*buffer)[i + c] = static_cast<std::uint8_t>(((*buffer)[i + c] * a + 255 * (255 - a) + 127) / 255);
        (*buffer)[i + 3] = 255;
    }
    return Image{width, height, std::move(buffer)};
}

}  // namespace platform::vision
