#include <algorithm>
#include <cmath>
#include <cstring>

#include <lcms2.h>
#include <libheif/heif.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "container.hpp"
#include "platform/vision/image.hpp"

namespace platform::vision {
namespace {

std::unexpected<DecodeError> fail(std::string reason) { return std::unexpected(DecodeError{std::move(reason)}); }

struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    ~HeifContext() {
        if (handle) heif_image_handle_release(handle);
        heif_context_free(ctx);
    }
};

bool open_heif(std::span<const std::uint8_t> data, HeifContext& h) {
    if (!h.ctx) return false;
    heif_error e = heif_context_read_from_memory_without_copy(h.ctx, data.data(), data.size(), nullptr);
    if (e.code != heif_error_Ok) return false;
    e = heif_context_get_primary_image_handle(h.ctx, &h.handle);
    return e.code == heif_error_Ok && h.handle;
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

bool too_many(std::uint64_t w, std::uint64_t h, const DecodeLimits& limits) {
    return w == 0 || h == 0 || w > 65535 * 4 || h > 65535 * 4 || w * h > limits.max_pixels;
}

// 8-bit BGR (3 channels) in place into sRGB by the embedded profile; anything
// but an RGB profile is left alone (the decoder already made RGB of it).
void to_srgb(cv::Mat& bgr, std::span<const std::uint8_t> icc) {
    if (icc.empty()) return;
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (!in) return;
    if (cmsGetColorSpace(in) == cmsSigRgbData) {
        cmsHPROFILE out = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_BGR_8, out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
        if (t) {
            for (int y = 0; y < bgr.rows; ++y) cmsDoTransform(t, bgr.ptr(y), bgr.ptr(y), bgr.cols);
            cmsDeleteTransform(t);
        }
        cmsCloseProfile(out);
    }
    cmsCloseProfile(in);
}

// Any decoded OpenCV picture into 8-bit BGR over white.
bool flatten(cv::Mat& m) {
    if (m.empty()) return false;
    if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    else if (m.depth() == CV_32F || m.depth() == CV_64F) m.convertTo(m, CV_8U, 255.0);
    else if (m.depth() != CV_8U) m.convertTo(m, CV_8U);
    switch (m.channels()) {
    case 1: cv::cvtColor(m, m, cv::COLOR_GRAY2BGR); return true;
    case 3: return true;
    case 2: {
        std::vector<cv::Mat> parts;
        cv::split(m, parts);
        cv::Mat bgra;
        cv::merge(std::vector<cv::Mat>{parts[0], parts[0], parts[0], parts[1]}, bgra);
        m = bgra;
        [[fallthrough]];
    }
    case 4: {
        cv::Mat out(m.rows, m.cols, CV_8UC3);
        for (int y = 0; y < m.rows; ++y) {
            const std::uint8_t* s = m.ptr(y);
            std::uint8_t* d = out.ptr(y);
            for (int x = 0; x < m.cols; ++x, s += 4, d += 3) {
                unsigned a = s[3];
                for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + 255 * (255 - a) + 127) / 255);
            }
        }
        m = out;
        return true;
    }
    default: return false;
    }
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

// Scaled, upright and packed as RGBA with opaque alpha.
Image finish(cv::Mat bgr, std::uint32_t orientation, int max_dimension) {
    bool swap = swaps_sides(orientation);
    int upright_w = swap ? bgr.rows : bgr.cols, upright_h = swap ? bgr.cols : bgr.rows;
    auto [w, h] = fitted_size(upright_w, upright_h, max_dimension);
    cv::Size stored = swap ? cv::Size(h, w) : cv::Size(w, h);
    if (stored != bgr.size()) cv::resize(bgr, bgr, stored, 0, 0, cv::INTER_AREA);
    orient(bgr, orientation);
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
    cv::Mat rgba(h, w, CV_8UC4, buffer->data());
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return Image{w, h, std::move(buffer)};
}

bool valid_dimension(int max_dimension) { return max_dimension >= 1 && max_dimension <= 4096; }

DecodeResult<Image> decode_heif(const ImageSource& source, int max_dimension) {
    HeifContext h;
    if (!open_heif(source.data(), h)) return fail("unreadable heif");
    int w = heif_image_handle_get_width(h.handle), hh = heif_image_handle_get_height(h.handle);
    if (w <= 0 || hh <= 0 || too_many(std::uint64_t(w), std::uint64_t(hh), source.limits())) return fail("too many pixels");
    bool alpha = heif_image_handle_has_alpha_channel(h.handle);
    heif_image* img = nullptr;
    // The container's rotations and mirrors are applied by the decoder.
    heif_error e = heif_decode_image(h.handle, &img, heif_colorspace_RGB,
                                     alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (e.code != heif_error_Ok || !img) return fail("heif decode failed");
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    int pw = heif_image_get_width(img, heif_channel_interleaved), ph = heif_image_get_height(img, heif_channel_interleaved);
    if (!plane || pw <= 0 || ph <= 0) {
        heif_image_release(img);
        return fail("heif without pixels");
    }
    cv::Mat m(ph, pw, alpha ? CV_8UC4 : CV_8UC3, const_cast<std::uint8_t*>(plane), std::size_t(stride));
    cv::Mat bgr;
    cv::cvtColor(m, bgr, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
    heif_image_release(img);
    if (!flatten(bgr)) return fail("heif pixels");
    to_srgb(bgr, heif_icc(h.handle));
    return finish(std::move(bgr), 1, max_dimension);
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

DecodeResult<ImageSource> ImageSource::from_bytes(std::vector<std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return fail("file too large");
    ImageSource source;
    source.limits_ = limits;
    auto c = detail::read_container(bytes);
    ImageProperties& p = source.properties_;
    p.format = c.format;
    if (c.format == Format::heif) {
        HeifContext h;
        if (open_heif(bytes, h)) {
            p.pixel_width = heif_image_handle_get_width(h.handle);
            p.pixel_height = heif_image_handle_get_height(h.handle);
            c.exif = heif_exif(h.handle);
            p.has_icc_profile = heif_image_handle_get_raw_color_profile_size(h.handle) > 0;
        }
    } else {
        if (c.width) p.pixel_width = *c.width;
        if (c.height) p.pixel_height = *c.height;
        p.has_icc_profile = !c.icc.empty();
    }
    detail::read_exif(c.exif, p);
    if (c.tiff_orientation) p.orientation = c.tiff_orientation;
    source.truncated_ = c.truncated;
    source.icc_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(c.icc));
    source.data_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return source;
}

DecodeResult<ImageSource> ImageSource::from_callback(const ReadCallback& read, std::uint64_t size,
                                                     const DecodeLimits& limits) {
    if (size > limits.max_file_bytes) return fail("file too large");
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t filled = 0;
    while (filled < size) {
        std::size_t got = read ? read(filled, std::span(bytes).subspan(filled)) : 0;
        if (got == 0 || got > size - filled) break;
        filled += got;
    }
    // Fewer bytes than the file holds: a failed read or a file that changed.
    if (filled != size) return fail("short read");
    return from_bytes(std::move(bytes), limits);
}

DecodeResult<Image> decode(const ImageSource& source, int max_dimension) {
    if (!valid_dimension(max_dimension)) return fail("maximum dimension outside 1..4096");
    const ImageProperties& p = source.properties();
    try {
        if (p.format == Format::heif) return decode_heif(source, max_dimension);
        if (p.format == Format::unknown) return fail("not an image");
        if (!p.pixel_width || !p.pixel_height ||
            too_many(std::uint64_t(*p.pixel_width), std::uint64_t(*p.pixel_height), source.limits()))
            return fail("missing or excessive pixel size");
        std::uint32_t orientation = p.orientation.value_or(1);
        if (orientation < 1 || orientation > 8) orientation = 1;
        cv::Mat encoded(1, static_cast<int>(source.data().size()), CV_8UC1, const_cast<std::uint8_t*>(source.data().data()));
        cv::Mat m;
        if (p.format == Format::jpeg) {
            if (source.truncated()) return fail("truncated jpeg");
            // The largest DCT reduction that still leaves the target size.
            int longer = int(std::max(*p.pixel_width, *p.pixel_height));
            int flags = cv::IMREAD_COLOR;
            for (auto [factor, flag] : {std::pair{8, cv::IMREAD_REDUCED_COLOR_8}, {4, cv::IMREAD_REDUCED_COLOR_4},
                                        {2, cv::IMREAD_REDUCED_COLOR_2}}) {
                if ((longer + factor - 1) / factor >= max_dimension) { flags = flag; break; }
            }
            m = cv::imdecode(encoded, flags | cv::IMREAD_IGNORE_ORIENTATION);
        } else {
            m = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        }
        if (!flatten(m)) return fail("undecodable");
        to_srgb(m, source.icc_profile());
        return finish(std::move(m), orientation, max_dimension);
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
