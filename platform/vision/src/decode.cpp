/*
 * Turns an image file into an upright RGBA picture of limited size, blended over white and
 * converted to sRGB where a usable profile is embedded. ImageSource first reads the properties,
 * from bytes or a read callback, and decode() then takes libheif, a reduced JPEG decode or the
 * OpenCV codecs module. The paths share their last steps: grey profile, flattening to BGR, RGB
 * profile, then finish() for scaling, turning and packing. That order matters, as each step
 * expects the channels the one before leaves. A HEIF file stays open in a HeifFile; other formats
 * keep their bytes.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codecs.hpp"
#include "container.hpp"
#include "jpeg.hpp"
#include "platform/vision/image.hpp"

namespace platform::vision {
namespace {

std::unexpected<DecodeError> fail(std::string reason) { return std::unexpected(DecodeError{std::move(reason)}); }

}  // namespace

// One opened HEIF file: over bytes in memory, or over a read callback through
// which libheif fetches only what it needs. libheif keeps the reader's
// position here, so one decode at a time.
struct detail::HeifFile {
    // Set only when the file is opened over a callback, as are the size and position used with it.
    ReadCallback read;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    // libheif reads this buffer without copying it, so it must live as long as the context.
    // Members are destroyed after the destructor's body, which frees the context first.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // May be null when allocation fails; both open_heif functions check it before use.
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    // Held by decode_heif for the whole decode, since `position` is shared by the callbacks.
    std::mutex lock;

    HeifFile() = default;
    // Not copyable: it owns the handle and the context, and in callback mode libheif keeps this
    // object's address.
    HeifFile(const HeifFile&) = delete;
    HeifFile& operator=(const HeifFile&) = delete;
    ~HeifFile() {
        if (handle) heif_image_handle_release(handle);
        if (ctx) heif_context_free(ctx);
    }
};

namespace {

using detail::HeifFile;

// `user` is the pointer open_heif passed along with kHeifReader.
HeifFile& file_of(void* user) { return *static_cast<HeifFile*>(user); }

std::int64_t heif_position(void* user) { return static_cast<std::int64_t>(file_of(user).position); }

// libheif wants all `size` bytes or an error.
int heif_read(void* data, std::size_t size, void* user) {
    HeifFile& f = file_of(user);
    // The position is checked first so that the subtraction cannot wrap.
    if (f.position > f.size || size > f.size - f.position) return 1;
    auto* out = static_cast<std::uint8_t*>(data);
    try {
        // The callback may deliver less than asked, so it is called until the range is full.
        // Nothing at all, or more than asked, counts as an error.
        for (std::size_t filled = 0; filled < size;) {
            const std::size_t got = f.read(f.position + filled, std::span(out + filled, size - filled));
            if (got == 0 || got > size - filled) return 1;
            filled += got;
        }
    } catch (...) {
        // An exception must not pass through libheif's C interface, so it becomes an error code.
        return 1;
    }
    // Moves only after a complete read; a failed one leaves the position where it was.
    f.position += size;
    return 0;
}

int heif_seek(std::int64_t position, void* user) {
    HeifFile& f = file_of(user);
    // The sign is tested before the cast, which would turn a negative position into a huge one.
    // Seeking exactly to the end is allowed.
    if (position < 0 || static_cast<std::uint64_t>(position) > f.size) return 1;
    f.position = static_cast<std::uint64_t>(position);
    return 0;
}

// The whole file is there from the start; only a wish beyond its end fails.
heif_reader_grow_status heif_wait_for_size(std::int64_t target, void* user) {
    return target >= 0 && static_cast<std::uint64_t>(target) <= file_of(user).size
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

// Kept at namespace scope so that it outlives every context that uses it.
constexpr heif_reader kHeifReader{1, &heif_position, &heif_read, &heif_seek, &heif_wait_for_size};

// Takes libheif's result for the opening call and goes on to the primary image. On failure the
// caller drops the HeifFile, whose destructor frees whatever was obtained.
bool open_primary(HeifFile& h, heif_error opened) {
    if (opened.code != heif_error_Ok) return false;
    return heif_context_get_primary_image_handle(h.ctx, &h.handle).code == heif_error_Ok && h.handle;
}

std::shared_ptr<HeifFile> open_heif(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    auto h = std::make_shared<HeifFile>();
    if (!h->ctx) return nullptr;
    // Stored before libheif is given the pointer, so the buffer cannot go away while the context
    // uses it.
    h->bytes = std::move(bytes);
    if (!open_primary(*h, heif_context_read_from_memory_without_copy(h->ctx, h->bytes->data(), h->bytes->size(), nullptr)))
        return nullptr;
    return h;
}

std::shared_ptr<HeifFile> open_heif(const ReadCallback& read, std::uint64_t size) {
    auto h = std::make_shared<HeifFile>();
    if (!h->ctx || !read) return nullptr;
    // The callback and size have to be in place before the next call, because libheif reads
    // through them while it opens the file.
    h->read = read;
    h->size = size;
    if (!open_primary(*h, heif_context_read_from_reader(h->ctx, &kHeifReader, h.get(), nullptr))) return nullptr;
    return h;
}

// Gives the block from its TIFF header on, the form read_exif takes; empty when there is none or
// it cannot be read.
std::vector<std::uint8_t> heif_exif(heif_image_handle* handle) {
    heif_item_id id;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return {};
    std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    // Four bytes are the least that can hold the leading offset, which keeps size - 4 below from
    // wrapping; past 16 MiB the block is ignored.
    if (size < 4 || size > (16u << 20)) return {};
    std::vector<std::uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
    // The block starts with the offset of the TIFF header behind it.
    std::uint32_t skip = (std::uint32_t(block[0]) << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    // An offset of 6 usually steps over "Exif" and two NULs, so the TIFF header is at byte 10. One
    // equal to size - 4 leaves an empty block.
    if (skip > size - 4) return {};
    return {block.begin() + 4 + skip, block.end()};
}

// The profile is fetched at decode time; when only the properties are wanted, heif_properties asks
// for its size alone.
std::vector<std::uint8_t> heif_icc(heif_image_handle* handle) {
    std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > (16u << 20)) return {};
    std::vector<std::uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return {};
    return icc;
}

// Leaves the EXIF block to the caller, who passes it to read_exif. The handle must be open.
void heif_properties(HeifFile& h, ImageProperties& p, std::vector<std::uint8_t>& exif) {
    p.pixel_width = heif_image_handle_get_width(h.handle);
    p.pixel_height = heif_image_handle_get_height(h.handle);
    exif = heif_exif(h.handle);
    p.has_icc_profile = heif_image_handle_get_raw_color_profile_size(h.handle) > 0;
}

// An empty side is refused as well. Each side is held to 262140 before multiplying, so the product
// stays under 2^36 and cannot overflow.
bool too_many(std::uint64_t w, std::uint64_t h, const DecodeLimits& limits) {
    return w == 0 || h == 0 || w > 65535 * 4 || h > 65535 * 4 || w * h > limits.max_pixels;
}

// An embedded ICC profile, opened; none when absent or unreadable.
class Profile {
public:
    // Empty data, or data lcms cannot open, leaves a null handle, which is() answers with false.
    explicit Profile(std::span<const std::uint8_t> icc)
        : handle_(icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()))) {}
    ~Profile() {
        if (handle_) cmsCloseProfile(handle_);
    }
    // Copying would close the same handle twice.
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    cmsHPROFILE get() const { return handle_; }
    // Also false without a profile, so callers need no separate test.
    bool is(cmsColorSpaceSignature space) const { return handle_ && cmsGetColorSpace(handle_) == space; }

private:
    cmsHPROFILE handle_;
};

// Rows of `in` (pixels of `format` in the profile's space) as new 8-bit BGR
// in sRGB; empty when no transform can be made.
cv::Mat srgb_of(const cv::Mat& in, cmsHPROFILE profile, cmsUInt32Number format) {
    // The result is a new picture, so the input may have another channel count: one for grey, four
    // for inks.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (!srgb) return {};
    cmsHTRANSFORM t = cmsCreateTransform(profile, format, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    // The transform no longer needs the profile once it has been made.
    cmsCloseProfile(srgb);
    if (!t) return {};
    cv::Mat out(in.rows, in.cols, CV_8UC3);
    // Converted row by row because rows may have padding between them.
    for (int y = 0; y < in.rows; ++y) cmsDoTransform(t, in.ptr(y), out.ptr(y), static_cast<cmsUInt32Number>(in.cols));
    cmsDeleteTransform(t);
    return out;
}

// 8-bit BGR (3 channels) in place into sRGB by an RGB profile.
void rgb_to_srgb(cv::Mat& bgr, const Profile& profile) {
    // A grey or CMYK profile does nothing here; those are handled by grey_to_srgb and decode_jpeg.
    if (!profile.is(cmsSigRgbData)) return;
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(profile.get(), TYPE_BGR_8, out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    if (t) {
        // Source and target may be the same row because both formats take three bytes per pixel.
        for (int y = 0; y < bgr.rows; ++y) cmsDoTransform(t, bgr.ptr(y), bgr.ptr(y), bgr.cols);
        cmsDeleteTransform(t);
    }
    cmsCloseProfile(out);
}

// An 8-bit picture in a grey profile's tones (grey, grey and alpha, or a
// decoder's equal BGR channels) into sRGB BGR, alpha kept for compositing.
void grey_to_srgb(cv::Mat& m, const Profile& profile) {
    // The transform takes 8-bit grey, so callers run to_8bit first where the depth may differ.
    if (!profile.is(cmsSigGrayData) || m.depth() != CV_8U) return;
    cv::Mat grey, alpha;
    switch (m.channels()) {
    // Shares the pixels of `m` rather than copying them; srgb_of writes to a picture of its own.
    case 1: grey = m; break;
    case 2: {
        std::vector<cv::Mat> planes;
        cv::split(m, planes);
        grey = planes[0];
        alpha = planes[1];
        break;
    }
    // With equal channels the weighted sum gives the same grey back, so nothing is lost.
    case 3: cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY); break;
    case 4:
        cv::cvtColor(m, grey, cv::COLOR_BGRA2GRAY);
        cv::extractChannel(m, alpha, 3);
        break;
    default: return;
    }
    cv::Mat bgr = srgb_of(grey.isContinuous() ? grey : grey.clone(), profile.get(), TYPE_GRAY_8);
    // Without a transform `m` stays as it was, and flatten still makes BGR of it.
    if (bgr.empty()) return;
    if (alpha.empty()) {
        m = bgr;
        return;
    }
    // Alpha goes back in as the fourth channel, so that flatten blends colours already in sRGB
    // with white.
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    planes.push_back(alpha);
    cv::merge(planes, m);
}

// 65535 / 257 = 255, so full 16-bit white becomes full 8-bit white. Floating-point pictures are
// taken as 0 to 1, and values outside the range are clipped by convertTo.
void to_8bit(cv::Mat& m) {
    if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    else if (m.depth() == CV_32F || m.depth() == CV_64F) m.convertTo(m, CV_8U, 255.0);
    else if (m.depth() != CV_8U) m.convertTo(m, CV_8U);
}

// Any decoded OpenCV picture into 8-bit BGR over white.
bool flatten(cv::Mat& m) {
    // False for an empty picture or one with more than four channels; otherwise `m` ends up with
    // exactly three.
    if (m.empty()) return false;
    to_8bit(m);
    switch (m.channels()) {
    case 1: cv::cvtColor(m, m, cv::COLOR_GRAY2BGR); return true;
    case 3: return true;
    case 2: {
        std::vector<cv::Mat> parts;
        cv::split(m, parts);
        cv::Mat bgra;
        // The grey plane is repeated for blue, green and red, so the case below can blend it like
        // any other picture with alpha.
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
                // Blends with white, the 127 rounding to the nearest: 100 at alpha 128 gives
                // (12800 + 32385 + 127) / 255 = 177. Alpha 0 gives 255 and alpha 255 keeps the
                // colour.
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
    // Orientation 1 and values outside 2 to 8 leave the picture alone. From 5 on, width and height
    // change places, which swaps_sides must agree with.
    switch (orientation) {
    case 2: cv::flip(m, m, 1); break;
    case 3: cv::rotate(m, m, cv::ROTATE_180); break;
    case 4: cv::flip(m, m, 0); break;
    case 5: cv::transpose(m, m); break;
    case 6: cv::rotate(m, m, cv::ROTATE_90_CLOCKWISE); break;
    // Transposing and then turning by 180 degrees mirrors the picture across its other diagonal.
    case 7: cv::transpose(m, m); cv::rotate(m, m, cv::ROTATE_180); break;
    case 8: cv::rotate(m, m, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: break;
    }
}

bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// Scaled, upright and packed as RGBA with opaque alpha.
Image finish(cv::Mat bgr, std::uint32_t orientation, int max_dimension) {
    // The size is fitted to the upright picture, then swapped back to scale before turning, so
    // fewer pixels are turned. A 4000 by 3000 picture with orientation 6 and a limit of 1000 is
    // scaled to 1000 by 750 and ends as 750 by 1000.
    bool swap = swaps_sides(orientation);
    int upright_w = swap ? bgr.rows : bgr.cols, upright_h = swap ? bgr.cols : bgr.rows;
    auto [w, h] = fitted_size(upright_w, upright_h, max_dimension);
    cv::Size stored = swap ? cv::Size(h, w) : cv::Size(w, h);
    // fitted_size never enlarges, so this only shrinks, which is what INTER_AREA's averaging
    // suits.
    if (stored != bgr.size()) cv::resize(bgr, bgr, stored, 0, 0, cv::INTER_AREA);
    orient(bgr, orientation);
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
    // A view onto the buffer. Its size and type match the conversion's result, so cvtColor writes
    // straight into it instead of allocating.
    cv::Mat rgba(h, w, CV_8UC4, buffer->data());
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return Image{w, h, std::move(buffer)};
}

// The upper bound keeps the RGBA buffer in finish() to 4096 * 4096 * 4 bytes, 64 MiB.
bool valid_dimension(int max_dimension) { return max_dimension >= 1 && max_dimension <= 4096; }

DecodeResult<Image> decode_heif(HeifFile& h, const DecodeLimits& limits, int max_dimension) {
    // One decode at a time per file; copies of a source that share the HeifFile wait here.
    const std::scoped_lock hold(h.lock);
    int w = heif_image_handle_get_width(h.handle), hh = heif_image_handle_get_height(h.handle);
    // The stated size is checked before libheif is asked to decode.
    if (w <= 0 || hh <= 0 || too_many(std::uint64_t(w), std::uint64_t(hh), limits)) return fail("too many pixels");
    bool alpha = heif_image_handle_has_alpha_channel(h.handle);
    heif_image* img = nullptr;
    // The container's rotations and mirrors are applied by the decoder.
    heif_error e = heif_decode_image(h.handle, &img, heif_colorspace_RGB,
                                     alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (e.code != heif_error_Ok || !img) return fail("heif decode failed");
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    // The decoded picture's own size is used from here on, not the one the handle stated.
    int pw = heif_image_get_width(img, heif_channel_interleaved), ph = heif_image_get_height(img, heif_channel_interleaved);
    if (!plane || pw <= 0 || ph <= 0) {
        heif_image_release(img);
        return fail("heif without pixels");
    }
    // A view onto libheif's memory, with its stride because rows may be padded. The conversion
    // below copies the pixels, so the image can be released only after it.
    cv::Mat m(ph, pw, alpha ? CV_8UC4 : CV_8UC3, const_cast<std::uint8_t*>(plane), std::size_t(stride));
    cv::Mat bgr;
    cv::cvtColor(m, bgr, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
    heif_image_release(img);
    const Profile profile(heif_icc(h.handle));
    // The grey step needs alpha still in place, the RGB step needs three channels, so flatten
    // stands between them.
    grey_to_srgb(bgr, profile);
    if (!flatten(bgr)) return fail("heif pixels");
    rgb_to_srgb(bgr, profile);
    // Orientation 1, because the decoder has already turned the picture; applying EXIF's value
    // would turn it twice.
    return finish(std::move(bgr), 1, max_dimension);
}

// A JPEG's pixels as BGR in sRGB, reduced by the DCT where the target allows.
cv::Mat decode_jpeg(const ImageSource& source, const Profile& profile, int max_dimension) {
    // Both sizes must be set; decode() has checked that before calling.
    const ImageProperties& p = source.properties();
    // The largest DCT reduction that still leaves the target size.
    const int longer = int(std::max(*p.pixel_width, *p.pixel_height));
    int factor = 1;
    // Tried from the strongest down, rounding up: 4000 with a limit of 1000 gives 500 for 8, too
    // small, then 1000 for 4, which is taken. finish() does the rest of the scaling.
    for (const int f : {8, 4, 2}) {
        if ((longer + f - 1) / f >= max_dimension) {
            factor = f;
            break;
        }
    }
    if (profile.is(cmsSigCmykData)) {
        // OpenCV only offers a fixed conversion of the inks to colour.
        bool inverted = false;
        // `inverted` selects the lcms format in which the ink values run the other way round.
        cv::Mat inks = jpeg::pixels(source.data(), factor, JCS_CMYK, &inverted);
        if (!inks.empty()) return srgb_of(inks, profile.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
    }
    // Grey stays one channel until its own profile has made colour of it.
    const bool grey = profile.is(cmsSigGrayData);
    // JCS_EXT_BGR delivers the channel order OpenCV uses, so no further conversion is needed.
    cv::Mat direct = jpeg::pixels(source.data(), factor, grey ? JCS_GRAYSCALE : JCS_EXT_BGR);
    if (!direct.empty()) return direct;
    // inks without a profile, or a file libjpeg refuses: as OpenCV reads them
    int flags = grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
    // The same factor is asked of OpenCV, so this path also decodes at reduced size.
    if (factor == 8) flags = grey ? cv::IMREAD_REDUCED_GRAYSCALE_8 : cv::IMREAD_REDUCED_COLOR_8;
    if (factor == 4) flags = grey ? cv::IMREAD_REDUCED_GRAYSCALE_4 : cv::IMREAD_REDUCED_COLOR_4;
    if (factor == 2) flags = grey ? cv::IMREAD_REDUCED_GRAYSCALE_2 : cv::IMREAD_REDUCED_COLOR_2;
    // A one-row view over the file's bytes without a copy; the cast is there because cv::Mat takes
    // no const pointer.
    const cv::Mat encoded(1, static_cast<int>(source.data().size()), CV_8UC1,
                          const_cast<std::uint8_t*>(source.data().data()));
    // OpenCV would otherwise apply the EXIF orientation itself, and finish() would then turn the
    // picture again.
    return codecs::decode(encoded, flags | cv::IMREAD_IGNORE_ORIENTATION);
}

}  // namespace

// Never enlarges. 4000 by 3000 with a limit of 1000 gives 1000 by 750; for 10000 by 3 with a limit
// of 100 the short side rounds to 0 and is raised to 1.
std::pair<int, int> fitted_size(int width, int height, int max_dimension) {
    int longer = std::max(width, height);
    if (longer <= max_dimension) return {width, height};
    double scale = double(max_dimension) / longer;
    int w = std::clamp(int(std::lround(width * scale)), 1, max_dimension);
    int h = std::clamp(int(std::lround(height * scale)), 1, max_dimension);
    return {w, h};
}

// Fails only for size. Unknown formats and unreadable HEIF files still give a source, and decode()
// reports them.
DecodeResult<ImageSource> ImageSource::from_bytes(std::vector<std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return fail("file too large");
    ImageSource source;
    source.limits_ = limits;
    // Must run before the bytes are moved into shared ownership below.
    auto c = detail::read_container(bytes);
    ImageProperties& p = source.properties_;
    p.format = c.format;
    // Shared so that the HeifFile and the source use one buffer.
    auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    if (c.format == Format::heif) {
        // A file libheif cannot open leaves this null and the sizes unset.
        source.heif_ = open_heif(data);
        if (source.heif_) heif_properties(*source.heif_, p, c.exif);
    } else {
        if (c.width) p.pixel_width = *c.width;
        if (c.height) p.pixel_height = *c.height;
        p.has_icc_profile = !c.icc.empty();
    }
    detail::read_exif(c.exif, p);
    // Read from the TIFF directory directly, so it takes precedence over the value libexif found.
    if (c.tiff_orientation) p.orientation = c.tiff_orientation;
    source.truncated_ = c.truncated;
    source.icc_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(c.icc));
    source.data_ = std::move(data);
    return source;
}

// HEIF files stay behind the callback and are read piece by piece; other formats are read whole
// and handed to from_bytes.
DecodeResult<ImageSource> ImageSource::from_callback(const ReadCallback& read, std::uint64_t size,
                                                     const DecodeLimits& limits) {
    if (size > limits.max_file_bytes) return fail("file too large");
    if (!read) return fail("short read");
    // Repeats short reads until `into` is full and returns the bytes obtained. A smaller number
    // than asked means that the callback stopped or misreported.
    auto fill = [&](std::span<std::uint8_t> into, std::uint64_t from) {
        std::uint64_t filled = from;
        while (filled < from + into.size()) {
            const std::size_t want = std::size_t(from + into.size() - filled);
            const std::size_t got = read(filled, into.subspan(std::size_t(filled - from)));
            if (got == 0 || got > want) break;
            filled += got;
        }
        return filled - from;
    };
    // The head names the format: enough for the file-type box of a HEIF file.
    std::vector<std::uint8_t> head(std::size_t(std::min<std::uint64_t>(size, 64)));
    if (fill(head, 0) != head.size()) return fail("short read");
    // Only the format is used from this call; 64 bytes seldom hold the rest.
    if (detail::read_container(head).format == Format::heif) {
        ImageSource source;
        source.limits_ = limits;
        // The callback is kept for later decodes, so it must stay usable as long as the source
        // does.
        source.heif_ = open_heif(read, size);
        // A failed read or a file that changed while libheif read its boxes.
        if (!source.heif_) return fail("unreadable heif");
        std::vector<std::uint8_t> exif;
        source.properties_.format = Format::heif;
        heif_properties(*source.heif_, source.properties_, exif);
        detail::read_exif(exif, source.properties_);
        // Both are empty rather than null: the HEIF path takes its profile and pixels from the
        // open file instead.
        source.icc_ = std::make_shared<const std::vector<std::uint8_t>>();
        source.data_ = std::make_shared<const std::vector<std::uint8_t>>();
        return source;
    }
    std::vector<std::uint8_t> bytes(size);
    // The head is reused, so the callback is not asked for those bytes again.
    std::copy(head.begin(), head.end(), bytes.begin());
    std::uint64_t filled = head.size();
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
    // OpenCV and the codecs module report failure by throwing; the catch below turns that into an
    // error result.
    try {
        if (p.format == Format::heif) {
            if (!source.heif_) return fail("unreadable heif");
            return decode_heif(*source.heif_, source.limits(), max_dimension);
        }
        if (p.format == Format::unknown) return fail("not an image");
        // The header's size is checked before any decoder runs, so an oversized picture costs no
        // pixel memory.
        if (!p.pixel_width || !p.pixel_height ||
            too_many(std::uint64_t(*p.pixel_width), std::uint64_t(*p.pixel_height), source.limits()))
            return fail("missing or excessive pixel size");
        std::uint32_t orientation = p.orientation.value_or(1);
        // A value outside the EXIF range is treated as upright rather than refused, unlike in
        // normalize().
        if (orientation < 1 || orientation > 8) orientation = 1;
        const Profile profile(source.icc_profile());
        cv::Mat m;
        if (p.format == Format::jpeg) {
            if (source.truncated()) return fail("truncated jpeg");
            m = decode_jpeg(source, profile, max_dimension);
        } else {
            const cv::Mat encoded(1, static_cast<int>(source.data().size()), CV_8UC1,
                                  const_cast<std::uint8_t*>(source.data().data()));
            // Unchanged keeps alpha, bit depth and stored orientation, which the steps below deal
            // with themselves.
            m = codecs::decode(encoded, cv::IMREAD_UNCHANGED);
        }
        if (m.empty()) return fail("undecodable");
        // Comes before the grey profile, which is applied to 8-bit pictures only.
        to_8bit(m);
        grey_to_srgb(m, profile);
        if (!flatten(m)) return fail("undecodable");
        rgb_to_srgb(m, profile);
        return finish(std::move(m), orientation, max_dimension);
    } catch (...) {
        return fail("decoder failure");
    }
}

// Scales and turns a picture that is already decoded, through the same finish() as decode(). The
// result has a buffer of its own and the input stays unchanged.
DecodeResult<Image> normalize(const Image& image, std::uint32_t orientation, int max_dimension) {
    if (!valid_dimension(max_dimension)) return fail("maximum dimension outside 1..4096");
    // The buffer must hold exactly four bytes per pixel, because the view below trusts width and
    // height. The sides are tested first, so the product is never built from negative numbers.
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

// Copies the pixels and blends them over white, which lets normalize() drop alpha later. The
// buffer is not compared with width and height here; normalize() does that.
Image from_rgba(int width, int height, std::span<const std::uint8_t> rgba) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(rgba.begin(), rgba.end());
    for (std::size_t i = 0; i + 3 < buffer->size(); i += 4) {
        // Alpha is read before it is overwritten with 255 below. A black pixel at alpha 64 becomes
        // (255 * 191 + 127) / 255 = 191.
        unsigned a = (*buffer)[i + 3];
        for (int c = 0; c < 3; ++c)
            (*buffer)[i + c] = static_cast<std::uint8_t>(((*buffer)[i + c] * a + 255 * (255 - a) + 127) / 255);
        (*buffer)[i + 3] = 255;
    }
    return Image{width, height, std::move(buffer)};
}

}  // namespace platform::vision
