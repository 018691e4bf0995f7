// TIFF from positioned reads. Grey, RGB and CMYK samples of 8 or 16 bits,
// floating-point samples of 16, 24 or 32 bits (in planes of their own too)
// and LogLuv are read a row (or a row of tiles) at a time and turned into
// 8-bit rows here; the rest (palettes, YCbCr, CIELab, bilevel, integer
// samples in planes) goes through libtiff's RGBA reader in bands.

#include "stream_codecs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

namespace platform::vision::detail {
namespace {

// ---- libtiff's client procedures, through one piece of read-ahead.

struct TiffFile {
    BufferedReader reader;
    // A read answered fewer bytes than it asked for before the end of the
    // file: whatever libtiff made of them is not the file's picture.
    bool failed = false;
};

tmsize_t tiff_read(thandle_t handle, void* into, tmsize_t size) {
    if (size <= 0) return 0;
    auto& f = *static_cast<TiffFile*>(handle);
    const std::size_t got = f.reader.read(std::span(static_cast<std::uint8_t*>(into), std::size_t(size)));
    if (got < std::size_t(size) && f.reader.position() < f.reader.size()) f.failed = true;
    return static_cast<tmsize_t>(got);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto& f = *static_cast<TiffFile*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? f.reader.position() : whence == SEEK_END ? f.reader.size() : 0;
    f.reader.seek(base + offset);
    return f.reader.position();
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffFile*>(handle)->reader.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// One TIFF open over the file, with its own read-ahead and position; none
// when libtiff cannot open it.
struct OpenTiff {
    std::unique_ptr<TiffFile> file;
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif{nullptr, &TIFFClose};
};

OpenTiff open_tiff(const Input& input) {
    OpenTiff out{std::make_unique<TiffFile>(TiffFile{BufferedReader(input)})};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return out;
    TIFFOpenOptionsSetErrorHandlerExtR(options, &tiff_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &tiff_quiet, nullptr);
    // "m": never mapped; the file is only read, piece by piece.
    out.tif.reset(TIFFClientOpenExt("photo", "rm", out.file.get(), &tiff_read, &tiff_write, &tiff_seek, &tiff_close,
                                    &tiff_size, &tiff_map, &tiff_unmap, options));
    TIFFOpenOptionsFree(options);
    return out;
}

// What a decode may hold of one strip or tile at a time, decoded and as
// stored, with the 8-bit rows beside it: twice the picture's 8-bit raster,
// which a 16-bit RGBA picture in one strip or tile needs, and a little for
// the rest; small pictures this floor. The picture's own size bounds it, not
// its tiles': a tile may reach far past the picture's edges, but what lies
// there is no picture, and a small file declaring huge tiles would otherwise
// have them allocated.
constexpr std::uint64_t kTiffHeldFloor = 64u << 20;
constexpr std::uint64_t kTiffHeldSlack = 16u << 20;

std::uint64_t held_bound(std::uint32_t width, std::uint32_t height) {
    return std::max(kTiffHeldFloor, 2 * 4 * std::uint64_t(width) * height + kTiffHeldSlack);
}

// What libtiff holds of a strip or tile as stored while it decodes it whole;
// an uncompressed one it reads straight into the caller's buffer.
std::uint64_t stored_bytes_of(TIFF* tif, std::uint32_t strile) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    return compression == COMPRESSION_NONE ? 0 : TIFFGetStrileByteCount(tif, strile);
}

// ---- Samples as numbers.

enum class Numbers { u8, u16, f16, f24, f32 };

int bytes_of(Numbers n) {
    switch (n) {
        case Numbers::u8: return 1;
        case Numbers::u16:
        case Numbers::f16: return 2;
        case Numbers::f24: return 3;
        default: return 4;
    }
}

// Samples come in the machine's byte order: libtiff swaps those of a file
// written the other way, the floating-point predictor included.
float half_value(const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    if (exponent == 0) {
        const float v = std::ldexp(float(mantissa), -24);
        return sign ? -v : v;
    }
    const std::uint32_t bits =
        sign | (exponent == 31 ? 0x7F800000u | (mantissa << 13) : ((exponent + 112) << 23) | (mantissa << 13));
    return std::bit_cast<float>(bits);
}

// 1 sign bit, 7 exponent bits biased by 63 and 16 of mantissa.
float float24_value(const std::uint8_t* p) {
    const std::uint32_t t = std::endian::native == std::endian::little
                                ? std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
                                : (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
    const std::uint32_t sign = (t >> 23) & 1, exponent = (t >> 16) & 0x7F, mantissa = t & 0xFFFF;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(mantissa), -78);
    else if (exponent == 127)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(1.0f + float(mantissa) / 65536.0f, int(exponent) - 63);
    return sign ? -v : v;
}

float float_value(Numbers n, const std::uint8_t* p) {
    switch (n) {
        case Numbers::f16: return half_value(p);
        case Numbers::f24: return float24_value(p);
        default: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

// A value of [0, 1] (beyond it clipped, NaN as 0) as an 8-bit code.
std::uint8_t code_of(float v) { return std::uint8_t(!(v > 0) ? 0 : v >= 1 ? 255 : int(v * 255 + 0.5f)); }

// A sample as an 8-bit code: floating-point samples hold the codes' own
// values over [0, 1], as 8-bit ones do over [0, 255].
unsigned eight_bits(Numbers n, const std::uint8_t* p) {
    switch (n) {
        case Numbers::u8: return *p;
        case Numbers::u16: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return (unsigned(v) * 255 + 32767) / 65535;
        }
        default: return code_of(float_value(n, p));
    }
}

// Linear light in [0, 1] (beyond it clipped, NaN as 0) as an 8-bit sRGB value.
std::uint8_t srgb_of_linear(float v) {
    static const auto table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double l = double(i) / 65535.0;
            const double s = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
            t[i] = std::uint8_t(std::lround(std::clamp(s, 0.0, 1.0) * 255));
        }
        return t;
    }();
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return table[std::size_t(v * 65535.0f + 0.5f)];
}

enum class Colour { grey, rgb, cmyk, logluv, logl };
enum class Alpha { none, straight, premultiplied };

// One lcms2 transform from an embedded profile's floating-point samples to
// 8-bit sRGB.
struct FloatProfile {
    cmsHTRANSFORM handle = nullptr;
    FloatProfile(cmsHPROFILE profile, bool grey) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (!srgb) return;
        handle =
            cmsCreateTransform(profile, grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        cmsCloseProfile(srgb);
    }
    ~FloatProfile() {
        if (handle) cmsDeleteTransform(handle);
    }
    FloatProfile(const FloatProfile&) = delete;
    FloatProfile& operator=(const FloatProfile&) = delete;
};

// How the stored samples of one pixel become the 8-bit samples a RowSink takes.
class SampleRows {
public:
    // `samples_per_pixel` as they lie together in the rows given to convert.
    SampleRows(Numbers numbers, Colour colour, int samples_per_pixel, Alpha alpha, bool white_is_zero,
               const Profile& profile)
        : numbers_(numbers),
          colour_(colour),
          stride_(samples_per_pixel * bytes_of(numbers)),
          alpha_(alpha),
          white_is_zero_(white_is_zero) {
        inks_ = colour == Colour::grey || colour == Colour::logl ? 1 : colour == Colour::cmyk ? 4 : 3;
        // Floating-point colour is what its own profile says it is, through
        // that profile at full precision. A file that says nothing holds the
        // sRGB codes' values, as converters write an ordinary photo, and is
        // read as 8-bit samples are. LogLuv is CIE XYZ, linear by definition.
        const bool floats = numbers != Numbers::u8 && numbers != Numbers::u16;
        if (floats && (colour == Colour::grey || colour == Colour::rgb) &&
            profile.is(colour == Colour::grey ? cmsSigGrayData : cmsSigRgbData)) {
            float_profile_ = std::make_unique<FloatProfile>(profile.get(), colour == Colour::grey);
            if (!float_profile_->handle) float_profile_.reset();
        }
        from_floats_ = float_profile_ || colour == Colour::logluv || colour == Colour::logl;
        const bool grey_out = inks_ == 1 && !float_profile_;
        if (!from_floats_ && alpha == Alpha::premultiplied) {
            // Composited as stored; grey is spread into colour for it.
            samples_ = Samples::rgba_premultiplied;
        } else {
            // Colour converted here from floating point comes out straight,
            // so it is composited as sRGB with no profile.
            samples_ = grey_out ? (alpha == Alpha::none ? Samples::grey : Samples::grey_alpha)
                                : (alpha == Alpha::none ? Samples::rgb : Samples::rgba);
        }
    }

    Samples samples() const { return samples_; }
    // Whether the embedded profile still applies to the 8-bit rows.
    bool profiled_later() const { return !from_floats_; }
    int channels() const {
        switch (samples_) {
            case Samples::grey: return 1;
            case Samples::grey_alpha: return 2;
            case Samples::rgb: return 3;
            default: return 4;
        }
    }
    std::uint64_t stored_bytes(std::uint64_t pixels) const { return pixels * std::uint64_t(stride_); }
    int sample_bytes() const { return bytes_of(numbers_); }
    int samples_together() const { return stride_ / bytes_of(numbers_); }

    // `pixels` stored pixels from `in` as 8-bit samples at `out`.
    void convert(const std::uint8_t* in, int pixels, std::uint8_t* out) {
        if (from_floats_)
            convert_floats(in, pixels, out);
        else
            convert_codes(in, pixels, out);
    }

private:
    void convert_codes(const std::uint8_t* in, int pixels, std::uint8_t* out) {
        const int size = bytes_of(numbers_), channels = this->channels();
        for (int x = 0; x < pixels; ++x, in += stride_, out += channels) {
            unsigned c[4] = {0, 0, 0, 0};
            for (int i = 0; i < inks_; ++i) c[i] = eight_bits(numbers_, in + i * size);
            const unsigned a = alpha_ == Alpha::none ? 255 : eight_bits(numbers_, in + inks_ * size);
            if (white_is_zero_) c[0] = 255 - c[0];
            if (colour_ == Colour::cmyk) {
                const unsigned k = 255 - c[3];
                for (int i = 0; i < 3; ++i) c[i] = ((255 - c[i]) * k + 127) / 255;
            } else if (inks_ == 1 && channels >= 3) {
                c[1] = c[2] = c[0];
            }
            if (channels <= 2) {
                out[0] = std::uint8_t(c[0]);
                if (channels == 2) out[1] = std::uint8_t(a);
            } else {
                for (int i = 0; i < 3; ++i) out[i] = std::uint8_t(c[i]);
                if (channels == 4) out[3] = std::uint8_t(a);
            }
        }
    }

    void convert_floats(const std::uint8_t* in, int pixels, std::uint8_t* out) {
        const int size = bytes_of(numbers_), channels = this->channels(), colours = inks_ == 1 ? 1 : 3;
        values_.resize(std::size_t(pixels) * std::size_t(colours));
        alphas_.resize(std::size_t(pixels));
        for (int x = 0; x < pixels; ++x, in += stride_) {
            float c[3] = {0, 0, 0};
            for (int i = 0; i < colours; ++i) c[i] = float_value(numbers_, in + i * size);
            float a = alpha_ == Alpha::none ? 1.0f : float_value(numbers_, in + colours * size);
            a = a > 0 ? std::min(a, 1.0f) : 0.0f;
            if (colour_ == Colour::logluv) {
                // CIE XYZ into linear sRGB, whose white is D65.
                const float X = c[0], Y = c[1], Z = c[2];
                c[0] = 3.2404542f * X - 1.5371385f * Y - 0.4985314f * Z;
                c[1] = -0.9692660f * X + 1.8760108f * Y + 0.0415560f * Z;
                c[2] = 0.0556434f * X - 0.2040259f * Y + 1.0572252f * Z;
            }
            if (white_is_zero_) c[0] = 1.0f - c[0];
            if (alpha_ == Alpha::premultiplied)
                for (int i = 0; i < colours; ++i) c[i] = a > 0 ? c[i] / a : 0.0f;
            for (int i = 0; i < colours; ++i) values_[std::size_t(x) * colours + i] = c[i];
            alphas_[std::size_t(x)] = a;
        }
        if (float_profile_) {
            // What lies past either end (NaN too) clips, as the 8-bit result would.
            for (float& v : values_) v = v > 0 ? std::min(v, 1.0f) : 0.0f;
            encoded_.resize(std::size_t(pixels) * 3);
            cmsDoTransform(float_profile_->handle, values_.data(), encoded_.data(), cmsUInt32Number(pixels));
            for (int x = 0; x < pixels; ++x, out += channels) {
                std::memcpy(out, &encoded_[std::size_t(x) * 3], 3);
                if (channels == 4) out[3] = code_of(alphas_[std::size_t(x)]);
            }
            return;
        }
        // LogLuv's light, linear.
        for (int x = 0; x < pixels; ++x, out += channels) {
            for (int i = 0; i < colours; ++i) out[i] = srgb_of_linear(values_[std::size_t(x) * colours + i]);
            if (channels == 2 || channels == 4) out[channels - 1] = code_of(alphas_[std::size_t(x)]);
        }
    }

    Numbers numbers_;
    Colour colour_;
    int stride_, inks_ = 1;
    Alpha alpha_;
    bool white_is_zero_, from_floats_ = false;
    Samples samples_ = Samples::rgb;
    std::unique_ptr<FloatProfile> float_profile_;
    std::vector<float> values_, alphas_;
    std::vector<std::uint8_t> encoded_;
};

bool says_associated(TIFF* tif) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    return TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds &&
           kinds[0] == EXTRASAMPLE_ASSOCALPHA;
}

// The alpha the first extra sample stands for. Writers that leave its kind
// unspecified (OpenCV's among them) store straight colour.
Alpha alpha_of(TIFF* tif, int samples_per_pixel, int colours) {
    if (samples_per_pixel <= colours) return Alpha::none;
    return says_associated(tif) ? Alpha::premultiplied : Alpha::straight;
}

// The sample reader for this directory, or none when libtiff's RGBA reader
// is the one to take it.
std::unique_ptr<SampleRows> sample_rows_for(TIFF* tif, const Profile& profile) {
    std::uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0,
                  compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return nullptr;
    const bool planes = planar == PLANARCONFIG_SEPARATE && spp > 1;
    Colour colour;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: colour = Colour::grey; break;
        case PHOTOMETRIC_RGB: colour = Colour::rgb; break;
        case PHOTOMETRIC_SEPARATED: {
            std::uint16_t inkset = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
            if (inkset != INKSET_CMYK) return nullptr;
            colour = Colour::cmyk;
            break;
        }
        case PHOTOMETRIC_LOGLUV:
        case PHOTOMETRIC_LOGL:
            if (planes) return nullptr;
            if (compression != COMPRESSION_SGILOG &&
                (compression != COMPRESSION_SGILOG24 || photometric == PHOTOMETRIC_LOGL))
                return nullptr;
            // Its codec gives CIE XYZ (or Y) as 32-bit floats.
            if (!TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) return nullptr;
            colour = photometric == PHOTOMETRIC_LOGL ? Colour::logl : Colour::logluv;
            return std::make_unique<SampleRows>(Numbers::f32, colour, colour == Colour::logl ? 1 : 3, Alpha::none,
                                                false, profile);
        default: return nullptr;
    }
    Numbers numbers;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 16)
        numbers = Numbers::f16;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 24)
        numbers = Numbers::f24;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 32)
        numbers = Numbers::f32;
    else if ((format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) && bits == 8)
        numbers = Numbers::u8;
    else if ((format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) && bits == 16)
        numbers = Numbers::u16;
    else
        return nullptr;
    // libtiff's RGBA reader takes integer planes whole strips at a time, faster
    // than they are gathered here; floating point it refuses.
    if (planes && (numbers == Numbers::u8 || numbers == Numbers::u16)) return nullptr;
    const int inks = colour == Colour::grey ? 1 : colour == Colour::cmyk ? 4 : 3;
    if (spp < inks) return nullptr;
    const Alpha alpha = alpha_of(tif, spp, inks);
    // Planes are gathered into pixels of the samples used, the rest left unread.
    const int together = planes ? inks + (alpha == Alpha::none ? 0 : 1) : spp;
    return std::make_unique<SampleRows>(numbers, colour, together, alpha, photometric == PHOTOMETRIC_MINISWHITE,
                                        profile);
}

template <std::size_t Size>
void gather_samples(const std::uint8_t* from, std::uint64_t pixels, std::size_t stride, std::uint8_t* into) {
    for (std::uint64_t i = 0; i < pixels; ++i, from += Size, into += stride) std::memcpy(into, from, Size);
}

// Sample `plane` of `pixels` pixels, one sample each at `from`, into its
// place among the samples each pixel has together at `into`.
void gather(const std::uint8_t* from, int plane, std::uint64_t pixels, const SampleRows& rows, std::uint8_t* into) {
    const std::size_t size = std::size_t(rows.sample_bytes()), stride = std::size_t(rows.stored_bytes(1));
    into += std::size_t(plane) * size;
    switch (size) {
        case 1: gather_samples<1>(from, pixels, stride, into); break;
        case 2: gather_samples<2>(from, pixels, stride, into); break;
        case 3: gather_samples<3>(from, pixels, stride, into); break;
        default: gather_samples<4>(from, pixels, stride, into); break;
    }
}

DecodeResult<cv::Mat> read_samples(TIFF* tif, const Input& input, SampleRows& rows, const RowPlan& plan,
                                   std::uint32_t w, std::uint32_t h) {
    const Profile none{std::span<const std::uint8_t>()};
    RowSink sink(int(w), int(h), rows.samples(), rows.profiled_later() ? plan.profile : none,
                 within(plan.target, int(w), int(h)));
    const std::size_t out_row = std::size_t(w) * std::size_t(rows.channels());
    const std::uint64_t bound = held_bound(w, h);
    std::uint16_t spp = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // Separate planes are read one sample of each pixel at a time and gathered.
    const int planes = planar == PLANARCONFIG_SEPARATE && spp > 1 ? rows.samples_together() : 1;
    const std::uint64_t read_per_pixel = planes > 1 ? std::uint64_t(rows.sample_bytes()) : rows.stored_bytes(1);
    if (!TIFFIsTiled(tif)) {
        // A row at a time, however tall the strip.
        const std::uint64_t line = TIFFScanlineSize64(tif);
        if (line == 0 || line < read_per_pixel * w) return refused("undecodable");
        const std::uint64_t gathered = planes > 1 ? rows.stored_bytes(w) : 0;
        const std::uint64_t held = line + gathered + out_row;
        if (held > bound) return refused("strip too large");
        // Each plane after the first through a TIFF of its own: one going
        // from plane to plane would decode a strip again from its start for
        // every row.
        std::vector<OpenTiff> others;
        for (int plane = 1; plane < planes; ++plane) {
            others.push_back(open_tiff(input));
            if (!others.back().tif) return refused(others.back().file->failed ? "short read" : "undecodable");
        }
        std::uint32_t per_strip = h;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
        per_strip = std::clamp<std::uint32_t>(per_strip, 1, h);
        std::vector<std::uint8_t> stored(line), pixels(gathered), converted(out_row);
        for (std::uint32_t y = 0; y < h; ++y) {
            // libtiff reads each strip as stored before its rows, compressed or
            // not: each plane's TIFF holds its own.
            if (y % per_strip == 0) {
                std::uint64_t as_stored = 0;
                for (int plane = 0; plane < planes; ++plane)
                    as_stored += TIFFGetStrileByteCount(tif, TIFFComputeStrip(tif, y, std::uint16_t(plane)));
                if (held + as_stored > bound) return refused("strip too large");
            }
            for (int plane = 0; plane < planes; ++plane) {
                TIFF* from = plane == 0 ? tif : others[std::size_t(plane) - 1].tif.get();
                if (TIFFReadScanline(from, stored.data(), y, std::uint16_t(plane)) < 0) return refused("undecodable");
                if (planes > 1) gather(stored.data(), plane, w, rows, pixels.data());
            }
            rows.convert(planes > 1 ? pixels.data() : stored.data(), int(w), converted.data());
            sink.push(converted.data());
        }
        for (const OpenTiff& other : others)
            if (other.file->failed) return refused("short read");
        return sink.finish();
    }
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const std::uint64_t tile = TIFFTileSize64(tif), tile_pixels = std::uint64_t(tw) * th;
    if (tw == 0 || th == 0 || tile < read_per_pixel * tile_pixels) return refused("undecodable");
    // Tiles side by side are gathered into a band of 8-bit rows; a single
    // column of them goes to the sink row by row.
    const bool across = tw < w;
    const std::uint64_t band_bytes = across ? std::uint64_t(out_row) * std::min(th, h) : out_row;
    const std::uint64_t gathered = planes > 1 ? rows.stored_bytes(tile_pixels) : 0;
    const std::uint64_t held = tile + gathered + band_bytes;
    if (held > bound) return refused("tile too large");
    std::vector<std::uint8_t> stored(tile), pixels(gathered), band(band_bytes);
    const std::uint64_t tile_row = rows.stored_bytes(tw);
    for (std::uint32_t top = 0; top < h; top += th) {
        const std::uint32_t count = std::min(th, h - top);
        for (std::uint32_t left = 0; left < w; left += tw) {
            // The planes' tiles are read one after another.
            std::uint64_t as_stored = 0;
            for (int plane = 0; plane < planes; ++plane)
                as_stored =
                    std::max(as_stored, stored_bytes_of(tif, TIFFComputeTile(tif, left, top, 0, std::uint16_t(plane))));
            if (held + as_stored > bound) return refused("tile too large");
            for (int plane = 0; plane < planes; ++plane) {
                if (TIFFReadTile(tif, stored.data(), left, top, 0, std::uint16_t(plane)) < 0)
                    return refused("undecodable");
                if (planes > 1) gather(stored.data(), plane, tile_pixels, rows, pixels.data());
            }
            const std::uint8_t* tile_pixels_at = planes > 1 ? pixels.data() : stored.data();
            const int across_tile = int(std::min(tw, w - left));
            for (std::uint32_t y = 0; y < count; ++y) {
                std::uint8_t* out = band.data() + (across ? std::size_t(y) * out_row : 0) +
                                    std::size_t(left) * std::size_t(rows.channels());
                rows.convert(tile_pixels_at + y * tile_row, across_tile, out);
                if (!across) sink.push(band.data());
            }
        }
        if (across)
            for (std::uint32_t y = 0; y < count; ++y) sink.push(band.data() + std::size_t(y) * out_row);
    }
    return sink.finish();
}

// libtiff's RGBA reader, in bands of whole strips or tiles, some 64 rows or more.
DecodeResult<cv::Mat> read_rgba(TIFF* tif, const RowPlan& plan) {
    char message[1024] = {};
    TIFFRGBAImage image{};
    // Stopping at the first error: a strip it could not read would be left
    // as the raster held it.
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&image, tif, 1, message)) return refused("undecodable");
    const std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> begun(&image, &TIFFRGBAImageEnd);
    const std::uint32_t w = image.width, h = image.height;
    // Rows as stored: the orientation is applied once, after scaling.
    image.req_orientation = image.orientation;
    // libtiff premultiplies an unassociated alpha and gives an associated one
    // as stored; it takes an unspecified one for associated, whose colour
    // such writers store straight.
    const bool premultiplied =
        image.alpha == EXTRASAMPLE_UNASSALPHA || (image.alpha == EXTRASAMPLE_ASSOCALPHA && says_associated(tif));
    const Samples samples = premultiplied ? Samples::rgba_premultiplied : Samples::rgba;
    std::uint16_t spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    std::uint32_t unit = 0;
    std::uint64_t unit_bytes = 0;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
        unit_bytes = TIFFTileSize64(tif);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
        unit_bytes = TIFFStripSize64(tif);
    }
    // It holds a strip or tile of each plane it reads, each read whole.
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::min<std::uint16_t>(spp, 4) : 1;
    std::uint64_t largest = 0;
    const std::uint32_t striles = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t i = 0; i < striles; ++i) largest = std::max(largest, stored_bytes_of(tif, i));
    unit = std::clamp<std::uint32_t>(unit, 1, h);
    const std::uint32_t band = std::min(h, unit * std::max(1u, 64 / unit));
    const std::uint64_t band_bytes = 4 * std::uint64_t(w) * band;
    if (planes * (unit_bytes + largest) + band_bytes > held_bound(w, h))
        return refused(TIFFIsTiled(tif) ? "tile too large" : "strip too large");
    RowSink sink(int(w), int(h), samples, plan.profile, within(plan.target, int(w), int(h)));
    std::vector<std::uint32_t> raster(std::size_t(w) * band);
    for (std::uint32_t top = 0; top < h; top += band) {
        const std::uint32_t rows = std::min(band, h - top);
        image.row_offset = int(top);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), w, rows)) return refused("undecodable");
        // Each pixel is R, G, B, A in memory order.
        for (std::uint32_t y = 0; y < rows; ++y)
            sink.push(reinterpret_cast<const std::uint8_t*>(raster.data() + std::size_t(y) * w));
    }
    return sink.finish();
}

}  // namespace

DecodeResult<cv::Mat> decode_tiff_rows(const Input& input, const RowPlan& plan) {
    const OpenTiff opened = open_tiff(input);
    if (!opened.tif) return refused(opened.file->failed ? "short read" : "undecodable");
    TIFF* tif = opened.tif.get();
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (beyond_pixel_bound(w, h, plan.max_pixels)) return refused("missing or excessive pixel size");
    DecodeResult<cv::Mat> out = refused("undecodable");
    if (auto rows = sample_rows_for(tif, plan.profile))
        out = read_samples(tif, input, *rows, plan, w, h);
    else
        out = read_rgba(tif, plan);
    if (opened.file->failed) return refused("short read");
    if (out && out->empty()) return refused("undecodable");
    return out;
}

}  // namespace platform::vision::detail
