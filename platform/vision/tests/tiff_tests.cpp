#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "platform/process/process.hpp"
#include "platform/vision/image.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

pv::DecodeResult<pv::Image> tiff_decoded(std::vector<std::uint8_t> bytes) {
    auto source = pv::ImageSource::from_bytes(std::move(bytes));
    if (!source) return std::unexpected(source.error());
    return pv::decode(*source, 768);
}

std::array<int, 3> pixel_of(const pv::Image& image, int x, int y) {
    const std::uint8_t* p = image.rgba->data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

std::string text_of(std::array<int, 3> c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

bool within_levels(std::array<int, 3> got, std::array<int, 3> want, int levels) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > levels) return false;
    return true;
}

// A value of [0, 1] as the 8-bit code it stands for, clipped, NaN as 0.
int code_level(double v) { return int(std::lround((v > 0 ? std::min(v, 1.0) : 0.0) * 255)); }

// Linear light as an 8-bit sRGB level, clipped to [0, 1], NaN as 0: the
// sRGB transfer curve, which light takes on its way into sRGB.
int srgb_level(double linear) {
    const double v = linear > 0 ? std::min(linear, 1.0) : 0.0;
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return int(std::lround(s * 255));
}

// A float as a TIFF sample of `bits` (16: half, 24: 1 sign, 7 exponent bits
// biased by 63, 16 of mantissa; 32: IEEE single), in the machine's byte
// order; values past a format's range are not asked for.
void append_float(std::vector<std::uint8_t>& out, float v, int bits) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t sign = b >> 31, exponent = (b >> 23) & 0xFF, mantissa = b & 0x7FFFFF;
    std::uint32_t word = b;
    if (bits == 16) {
        word = std::isnan(v) ? 0x7E00 : v == 0 ? 0 : (sign << 15) | ((exponent - 112) << 10) | (mantissa >> 13);
    } else if (bits == 24) {
        word = std::isnan(v) ? 0x7F0001 : v == 0 ? 0 : (sign << 23) | ((exponent - 64) << 16) | (mantissa >> 7);
    }
    for (int i = 0; i < bits / 8; ++i)
        out.push_back(std::uint8_t(word >> (std::endian::native == std::endian::little ? 8 * i : bits - 8 - 8 * i)));
}

void append_unsigned(std::vector<std::uint8_t>& out, double v, int bits) {
    const auto word = std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * ((1u << bits) - 1)));
    if (bits == 8) {
        out.push_back(std::uint8_t(word));
        return;
    }
    const auto half = std::uint16_t(word);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&half);
    out.insert(out.end(), p, p + 2);
}

// Four patches of linear light, one to a quadrant: bright red, middle grey,
// a dark green and values past either end (NaN among them) that clip.
constexpr int kPatchWidth = 40, kPatchHeight = 24;
constexpr std::array<std::array<float, 3>, 4> kPatches = {{
    {1.0f, 0.25f, 0.25f},
    {0.5f, 0.5f, 0.5f},
    {0.0f, 0.18f, 0.05f},
    {4.0f, -0.5f, NAN},
}};

int patch_at(int x, int y) { return (y >= kPatchHeight / 2 ? 2 : 0) + (x >= kPatchWidth / 2 ? 1 : 0); }
constexpr std::array<std::array<int, 2>, 4> kPatchCentres = {{{10, 6}, {30, 6}, {10, 18}, {30, 18}}};

}  // namespace

// Floating-point samples whose file says nothing of them hold the values of
// the sRGB codes over [0, 1], as converters write an ordinary photo: 0.25 is
// level 64, clipped to [0, 1], NaN as 0. Where the file's profile says what
// they are, it decides: under a linear one they are light, and 0.25 is level
// 137. Within 2 levels (half floats keep 11 significant bits, which can move
// a level after a curve). Grey files take the green of each patch. Every
// width, layout (planes too), predictor and byte order reads alike.
TEST(VisionTiff, FloatingPointSamplesAreSrgbUnlessTheirProfileSaysOtherwise) {
    struct Layout {
        const char* name;
        pt::TiffLayout layout;
    };
    const Layout layouts[] = {
        {"strips of 5 rows", {5, 0, 0, false}},
        {"one strip", {0, 0, 0, false}},
        {"tiles of 16", {0, 16, 16, false}},
        {"one tile", {0, 48, 32, false}},
        {"planes in strips of 5 rows", {5, 0, 0, true}},
        {"planes in tiles of 16", {0, 16, 16, true}},
    };
    enum class Said { nothing, srgb, linear };
    struct Case {
        std::string name;
        int bits;
        bool grey;
        pt::TiffLayout layout;
        std::uint16_t compression, predictor;
        const char* mode;
        Said said;
    };
    std::vector<Case> cases;
    for (const int bits : {16, 24, 32})
        for (const bool grey : {false, true})
            for (const Layout& l : layouts)
                for (const std::uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_FLOATINGPOINT})
                    cases.push_back({std::to_string(bits) + "-bit " + (grey ? "grey, " : "RGB, ") + l.name +
                                         (predictor == PREDICTOR_NONE ? "" : ", floating-point predictor"),
                                     bits,
                                     grey,
                                     l.layout,
                                     COMPRESSION_ADOBE_DEFLATE,
                                     predictor,
                                     "w",
                                     Said::nothing});
    cases.push_back({"32-bit RGB, uncompressed",
                     32,
                     false,
                     {8, 0, 0, false},
                     COMPRESSION_NONE,
                     PREDICTOR_NONE,
                     "w",
                     Said::nothing});
    // Big-endian files are swapped by libtiff (its writer puts the floating-
    // point predictor's bytes of such a file out of order, so none here).
    for (const int bits : {16, 24, 32})
        cases.push_back({std::to_string(bits) + "-bit RGB, big-endian",
                         bits,
                         false,
                         {5, 0, 0, false},
                         COMPRESSION_ADOBE_DEFLATE,
                         PREDICTOR_NONE,
                         "wb",
                         Said::nothing});
    cases.push_back(
        {"32-bit grey, tiles, big-endian", 32, true, {0, 16, 16, false}, COMPRESSION_LZW, PREDICTOR_NONE, "wb",
         Said::nothing});
    for (const bool grey : {false, true})
        for (const Said said : {Said::srgb, Said::linear})
            for (const Layout& l : {layouts[0], layouts[5]})
                cases.push_back({std::string("32-bit ") + (grey ? "grey" : "RGB") + " under " +
                                     (said == Said::srgb ? "sRGB's profile, " : "a linear profile, ") + l.name,
                                 32,
                                 grey,
                                 l.layout,
                                 COMPRESSION_ADOBE_DEFLATE,
                                 PREDICTOR_NONE,
                                 "w",
                                 said});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int spp = c.grey ? 1 : 3;
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < kPatchHeight; ++y)
            for (int x = 0; x < kPatchWidth; ++x) {
                const auto& patch = kPatches[std::size_t(patch_at(x, y))];
                if (c.grey)
                    append_float(samples, patch[1], c.bits);
                else
                    for (const float v : patch) append_float(samples, v, c.bits);
            }
        const std::vector<std::uint8_t> icc = c.said == Said::srgb     ? pt::srgb_profile()
                                              : c.said == Said::nothing ? std::vector<std::uint8_t>{}
                                              : c.grey                  ? pt::linear_grey_profile()
                                                                        : pt::linear_rgb_profile();
        const auto bytes = pt::tiff_of_samples(
            kPatchWidth, kPatchHeight, spp, c.bits / 8, samples, c.layout,
            [&](TIFF* t) {
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
                TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
                TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
                if (c.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
                if (!icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
            },
            c.mode);
        auto image = tiff_decoded(bytes);
        ASSERT_TRUE(image) << image.error().reason;
        ASSERT_EQ(image->width, kPatchWidth);
        ASSERT_EQ(image->height, kPatchHeight);
        for (std::size_t i = 0; i < kPatches.size(); ++i) {
            const auto& patch = kPatches[i];
            std::array<int, 3> want{};
            for (int k = 0; k < 3; ++k) {
                const float v = c.grey ? patch[1] : patch[std::size_t(k)];
                want[std::size_t(k)] = c.said == Said::linear ? srgb_level(v) : code_level(v);
            }
            const auto got = pixel_of(*image, kPatchCentres[i][0], kPatchCentres[i][1]);
            EXPECT_TRUE(within_levels(got, want, 2))
                << "patch " << i << ": " << text_of(got) << ", not " << text_of(want);
        }
    }
}

// Floating-point CMYK holds ink over [0, 1] and takes the fixed conversion
// that 8-bit CMYK takes: full cyan is (0, 255, 255), half magenta over half
// black (127, 63, 127) within a level, and no ink white; in planes alike.
TEST(VisionTiff, FloatingPointCmykTakesTheFixedConversion) {
    using Rgb = std::array<int, 3>;
    constexpr int w = 24, h = 8, kStep = 8;
    constexpr std::array<std::array<float, 4>, 3> kInks = {{{1, 0, 0, 0}, {0, 0.5f, 0, 0.5f}, {0, 0, 0, 0}}};
    constexpr std::array<Rgb, 3> kWant = {{{0, 255, 255}, {127, 63, 127}, {255, 255, 255}}};
    struct Case {
        const char* name;
        int bits;
        pt::TiffLayout layout;
    };
    for (const Case c : {Case{"32-bit", 32, {4, 0, 0, false}}, Case{"16-bit", 16, {0, 16, 16, false}},
                         Case{"32-bit in planes", 32, {4, 0, 0, true}},
                         Case{"24-bit in planes, tiles", 24, {0, 16, 16, true}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (const float v : kInks[std::size_t(x / kStep)]) append_float(samples, v, c.bits);
        const auto bytes = pt::tiff_of_samples(w, h, 4, c.bits / 8, samples, c.layout, [&](TIFF* t) {
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        });
        auto image = tiff_decoded(bytes);
        ASSERT_TRUE(image) << image.error().reason;
        for (std::size_t i = 0; i < kInks.size(); ++i) {
            const auto got = pixel_of(*image, int(i) * kStep + kStep / 2, h / 2);
            EXPECT_TRUE(within_levels(got, kWant[i], 1)) << text_of(got) << ", not " << text_of(kWant[i]);
        }
    }
}

// LogLuv holds CIE XYZ: converted with sRGB's D65 white, a ramp of neutral
// greys stays neutral and a colour keeps its hue. LogLuv keeps chromaticity
// to 1/820 in its 32-bit form (about 2 % of red at white, so up to two or
// three levels) and more coarsely in its 24-bit one: channels within 4 (6)
// levels of each other, each within 4 (5) of the sRGB level of its
// luminance, where the old conversion for a white of equal energy put a
// middle grey's channels 22 levels apart.
TEST(VisionTiff, LogLuvGreyRampStaysNeutral) {
    constexpr std::array<double, 3> kD65{0.95047, 1.0, 1.08883};
    constexpr std::array<double, 5> kRamp{0.02, 0.1, 0.214, 0.5, 1.0};
    constexpr std::array<double, 3> kColour{0.5, 0.2, 0.1};  // linear sRGB
    constexpr int kStep = 8, w = kStep * int(kRamp.size() + 1), h = 8;
    auto xyz_of_rgb = [](std::array<double, 3> c) {
        return std::array<double, 3>{0.4124564 * c[0] + 0.3575761 * c[1] + 0.1804375 * c[2],
                                     0.2126729 * c[0] + 0.7151522 * c[1] + 0.0721750 * c[2],
                                     0.0193339 * c[0] + 0.1191920 * c[1] + 0.9503041 * c[2]};
    };
    struct Case {
        const char* name;
        std::uint16_t photometric, compression;
        int spread, levels;
    };
    for (const Case c : {Case{"LogLuv, 32-bit", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 4, 4},
                         Case{"LogLuv, 24-bit", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 6, 5},
                         Case{"LogL", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 0, 2}}) {
        SCOPED_TRACE(c.name);
        const bool luminance_only = c.photometric == PHOTOMETRIC_LOGL;
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t step = std::size_t(x / kStep);
                std::array<double, 3> xyz =
                    step < kRamp.size()
                        ? std::array<double, 3>{kD65[0] * kRamp[step], kRamp[step], kD65[2] * kRamp[step]}
                        : xyz_of_rgb(kColour);
                if (luminance_only)
                    append_float(samples, float(xyz[1]), 32);
                else
                    for (const double v : xyz) append_float(samples, float(v), 32);
            }
        const auto bytes =
            pt::tiff_of_samples(w, h, luminance_only ? 1 : 3, 4, samples, {4, 0, 0, false}, [&](TIFF* t) {
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
                TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
                TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
            });
        auto image = tiff_decoded(bytes);
        ASSERT_TRUE(image) << image.error().reason;
        for (std::size_t step = 0; step < kRamp.size(); ++step) {
            const auto got = pixel_of(*image, int(step) * kStep + kStep / 2, h / 2);
            const int want = srgb_level(kRamp[step]);
            EXPECT_TRUE(within_levels(got, {want, want, want}, c.levels)) << kRamp[step] << ": " << text_of(got);
            EXPECT_LE(std::max({got[0], got[1], got[2]}) - std::min({got[0], got[1], got[2]}), c.spread)
                << text_of(got);
        }
        const auto colour = pixel_of(*image, int(kRamp.size()) * kStep + kStep / 2, h / 2);
        if (luminance_only) {
            const int want = srgb_level(xyz_of_rgb(kColour)[1]);
            EXPECT_TRUE(within_levels(colour, {want, want, want}, c.levels)) << text_of(colour);
        } else {
            const std::array<int, 3> want{srgb_level(kColour[0]), srgb_level(kColour[1]), srgb_level(kColour[2])};
            EXPECT_TRUE(within_levels(colour, want, c.levels + 2)) << text_of(colour) << ", not " << text_of(want);
        }
    }
}

// Over white, as the picture form asks: associated alpha is colour already
// multiplied by it and is composited once, unassociated is straight colour.
// Red at 50 % gives (255, 127, 127) either way, at 0 % white and at 100 %
// red; grey 128 at 50 % gives 191. Within 1 level; the layouts libtiff's
// RGBA reader takes (planes) alike.
TEST(VisionTiff, AlphaIsCompositedOverWhiteOnce) {
    using Rgb = std::array<int, 3>;
    struct Storage {
        const char* name;
        int colours, bits;
        bool floats, planes;
        double straight;       // of the first colour; the others are 0
        Rgb at0, at50, at100;  // over white
    };
    constexpr Rgb white{255, 255, 255}, pink{255, 127, 127}, red{255, 0, 0};
    const Storage storages[] = {
        {"8-bit RGB", 3, 8, false, false, 1.0, white, pink, red},
        {"16-bit RGB", 3, 16, false, false, 1.0, white, pink, red},
        {"32-bit float RGB", 3, 32, true, false, 1.0, white, pink, red},
        {"32-bit float RGB in planes", 3, 32, true, true, 1.0, white, pink, red},
        {"8-bit RGB in planes", 3, 8, false, true, 1.0, white, pink, red},
        {"8-bit grey", 1, 8, false, false, 128.0 / 255, white, {191, 191, 191}, {128, 128, 128}},
    };
    constexpr int w = 16, h = 8;
    for (const Storage& s : storages)
        for (const std::uint16_t kind : {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNASSALPHA})
            for (const int percent : {0, 50, 100}) {
                const bool associated = kind == EXTRASAMPLE_ASSOCALPHA;
                SCOPED_TRACE(std::string(s.name) + (associated ? ", associated" : ", unassociated") + " at " +
                             std::to_string(percent) + " %");
                // 50 % is 128 of 255 in 8 bits, and the same in the others.
                const double alpha = percent == 50 ? (s.bits == 8 ? 128.0 / 255 : 0.5) : percent / 100.0;
                auto append = [&](std::vector<std::uint8_t>& out, double v) {
                    if (s.floats)
                        append_float(out, float(v), s.bits);
                    else
                        append_unsigned(out, v, s.bits);
                };
                std::vector<std::uint8_t> samples;
                for (int i = 0; i < w * h; ++i) {
                    for (int k = 0; k < s.colours; ++k)
                        append(samples, k == 0 ? s.straight * (associated ? alpha : 1) : 0);
                    append(samples, alpha);
                }
                const pt::TiffLayout layout{4, 0, 0, s.planes};
                const auto bytes = pt::tiff_of_samples(w, h, s.colours + 1, s.bits / 8, samples, layout, [&](TIFF* t) {
                    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.colours == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
                    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
                    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
                    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
                });
                auto image = tiff_decoded(bytes);
                ASSERT_TRUE(image) << image.error().reason;
                const Rgb want = percent == 0 ? s.at0 : percent == 50 ? s.at50 : s.at100;
                const auto got = pixel_of(*image, w / 2, h / 2);
                EXPECT_TRUE(within_levels(got, want, 1)) << text_of(got) << ", not " << text_of(want);
            }
}

namespace {

// A file served from memory whose one read that covers `fail_at`, once the
// source is made, answers nothing: a file that changed under its reader.
struct OneFailedRead {
    const std::vector<std::uint8_t>& bytes;
    std::uint64_t fail_at;
    bool armed = false, failed = false;

    pv::ReadCallback callback() {
        return [this](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            if (offset >= bytes.size()) return 0;
            const std::size_t n = std::min<std::size_t>(into.size(), bytes.size() - offset);
            if (armed && !failed && offset <= fail_at && fail_at < offset + n) {
                failed = true;
                return 0;
            }
            std::memcpy(into.data(), bytes.data() + offset, n);
            return n;
        };
    }
};

}  // namespace

// A read that fails part-way through the pixels fails the decode, never a
// picture with the rows it could not read left blank: in strips, tiles and
// planes (each read on its own), compressed or not, through either of the two
// readers.
TEST(VisionTiff, ReadFailingPartWayIsRefused) {
    constexpr int w = 900, h = 700;
    const pt::Picture picture = pt::grainy(w, h, 21);
    auto samples_of = [&](int bits, bool floats) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
            if (i % 4 == 3) continue;
            if (floats)
                append_float(out, float(picture.rgba[i]) / 255, bits);
            else
                append_unsigned(out, picture.rgba[i] / 255.0, bits);
        }
        return out;
    };
    struct Case {
        const char* name;
        int bits;
        bool floats;
        pt::TiffLayout layout;
        std::uint16_t compression, predictor;
    };
    const Case cases[] = {
        {"8-bit, LZW, strips of 16 rows", 8, false, {16, 0, 0, false}, COMPRESSION_LZW, PREDICTOR_NONE},
        {"8-bit, uncompressed, one strip", 8, false, {0, 0, 0, false}, COMPRESSION_NONE, PREDICTOR_NONE},
        {"8-bit, deflate, tiles of 64", 8, false, {0, 64, 64, false}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
        {"16-bit, deflate, one strip", 16, false, {0, 0, 0, false}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        {"32-bit float, predictor, strips of 16 rows",
         32,
         true,
         {16, 0, 0, false},
         COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_FLOATINGPOINT},
        {"8-bit in planes, strips of 16 rows", 8, false, {16, 0, 0, true}, COMPRESSION_LZW, PREDICTOR_NONE},
        {"32-bit float in planes, one strip each", 32, true, {0, 0, 0, true}, COMPRESSION_LZW, PREDICTOR_NONE},
        {"32-bit float in planes, tiles of 64", 32, true, {0, 64, 64, true}, COMPRESSION_NONE, PREDICTOR_NONE},
        {"8-bit in planes, tiles of 64", 8, false, {0, 64, 64, true}, COMPRESSION_NONE, PREDICTOR_NONE},
    };
    for (const Case& c : cases) {
        const auto bytes =
            pt::tiff_of_samples(w, h, 3, c.bits / 8, samples_of(c.bits, c.floats), c.layout, [&](TIFF* t) {
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
                TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
                TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
                if (c.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
            });
        ASSERT_GT(bytes.size(), std::size_t(8) << 16) << c.name;
        {
            SCOPED_TRACE(c.name);
            OneFailedRead whole{bytes, UINT64_MAX};
            auto source = pv::ImageSource::from_callback(whole.callback(), bytes.size());
            ASSERT_TRUE(source);
            auto image = pv::decode(*source, 300);
            ASSERT_TRUE(image) << image.error().reason;
        }
        for (const int quarter : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", the read at " + std::to_string(quarter) + "/4 failing");
            OneFailedRead reads{bytes, bytes.size() * std::size_t(quarter) / 4};
            auto source = pv::ImageSource::from_callback(reads.callback(), bytes.size());
            ASSERT_TRUE(source);
            reads.armed = true;
            auto image = pv::decode(*source, 300);
            ASSERT_TRUE(reads.failed);
            EXPECT_FALSE(image);
        }
    }
}

namespace {

// What one decode to 768 did in a process of its own.
struct ChildDecode {
    bool decoded = false;
    std::string reason;
    std::uint64_t growth = 0;  // bytes the resident peak grew by
    std::string output;
};

// Decodes the file in the decode-peak program, whose address space may grow
// by 2 GiB at most: a decode that would take more fails there instead of
// taking the machine's memory.
ChildDecode decode_in_child(const std::string& path, std::uint64_t max_pixels) {
    platform::process::SpawnOptions options;
    options.program = TARNWELL_VISION_DECODE_PEAK;
    options.arguments = {path, std::to_string(max_pixels), "2048"};
    platform::process::RunLimits limits;
    limits.deadline = std::chrono::seconds(120);
    auto run = platform::process::run(options, limits);
    ChildDecode out;
    if (!run) {
        out.output = run.error().operation;
        return out;
    }
    out.output = run->output.kept;
    EXPECT_EQ(run->status.status(), 0) << out.output;
    out.decoded = out.output.find("decoded=1") != std::string::npos;
    const auto at = out.output.find(" growth_kib=");
    EXPECT_NE(at, std::string::npos) << out.output;
    if (at == std::string::npos) return out;
    out.growth = std::stoull(out.output.substr(at + 12)) * 1024;
    if (const auto from = out.output.find("reason="); from < at) out.reason = out.output.substr(from + 7, at - from - 7);
    return out;
}

}  // namespace

// The peak a decode adds to a fresh process, measured there: the picture at
// exactly the pixel bound in one 16-bit RGBA strip needs far less than its
// 8-bit raster, read a row at a time; in one tile, which libtiff only decodes
// whole, twice it and a little (16 MiB: the tile as stored, the rows beside
// it, the allocator's). Before, a raster of the whole picture stood beside
// the whole decoded strip: three times it.
TEST(VisionTiff, OneStripOrTileAtThePixelBoundStaysWithinTwiceItsRaster) {
    constexpr std::uint32_t side = 4096;
    constexpr std::uint64_t raster = 4ull * side * side;
    test_support::TempDir dir("vision-tiff-peak");
    struct Case {
        const char* name;
        bool tiled;
    };
    for (const Case c : {Case{"one strip", false}, Case{"one tile", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.tiled ? "tile" : "strip") + ".tif");
        {
            const auto bytes = pt::ramp_rgba16_tiff(side, c.tiled);
            ASSERT_LT(bytes.size(), raster / 8);
            test_support::write_file(path, std::string(bytes.begin(), bytes.end()));
        }
        const ChildDecode run = decode_in_child(path, std::uint64_t(side) * side);
        ASSERT_TRUE(run.decoded) << run.output;
        const std::uint64_t growth = run.growth;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Sanitizers add their own memory to every allocation: not bounded there.
        EXPECT_LE(growth, c.tiled ? 2 * raster + (16u << 20) : raster / 4) << run.output;
#endif
        std::printf("%s of %ux%u at 16 bits: the decode's peak grew by %.1f MiB, the 8-bit raster is %.1f MiB\n",
                    c.name, side, side, double(growth) / (1 << 20), double(raster) / (1 << 20));
    }
}

namespace {

using Fields = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// The TIFF with fields of its first directory given other values in place,
// as a hand-made or hostile file has them: each field one SHORT or LONG.
std::vector<std::uint8_t> with_fields(std::vector<std::uint8_t> tiff, const Fields& fields) {
    if (tiff.size() < 8 || (tiff[0] != 'I' && tiff[0] != 'M')) throw std::invalid_argument("not a classic TIFF");
    const bool big = tiff[0] == 'M';
    auto get = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint32_t(tiff.at(at + i)) << (8 * (big ? bytes - 1 - i : i));
        return v;
    };
    auto put = [&](std::size_t at, int bytes, std::uint32_t v) {
        for (int i = 0; i < bytes; ++i) tiff.at(at + i) = std::uint8_t(v >> (8 * (big ? bytes - 1 - i : i)));
    };
    const std::size_t directory = get(4, 4);
    const std::uint32_t count = get(directory, 2);
    for (const auto& [tag, value] : fields) {
        bool found = false;
        for (std::uint32_t i = 0; i < count && !found; ++i) {
            const std::size_t entry = directory + 2 + 12 * std::size_t(i);
            if (get(entry, 2) != tag) continue;
            const int bytes = get(entry + 2, 2) == 3 ? 2 : 4;
            if (get(entry + 4, 4) != 1 || (bytes == 2 && value > 0xFFFF)) throw std::invalid_argument("field");
            put(entry + 8, bytes, value);
            found = true;
        }
        if (!found) throw std::invalid_argument("no such field");
    }
    return tiff;
}

}  // namespace

// A tile may reach past its picture, but what it may take is bounded by the
// picture's own size: a 32 x 32 picture declaring tiles of 65520, 32768 or
// 16384 a side (12.9 GB, 3.2 GB and, grey, 268 MB of one tile) is refused
// before any of it is allocated, through either reader (palettes and integer
// planes go through libtiff's), and so is a 4096 x
// 4096 floating-point RGBA picture in one tile (256 MiB, four times its 8-bit
// raster where a piece may hold twice it). The same small picture in one
// 256 x 256 tile is ordinary and decodes. Each decode runs in a process of
// its own, whose peak is measured there.
TEST(VisionTiff, TilesAreBoundedByThePictureNotByTheirOwnSize) {
    constexpr int side = 32;
    const pt::Picture picture = pt::scene(side, side, 6);
    enum class Kind { rgb, grey, rgb_planes, palette, float_rgba, float_rgb_planes };
    // The picture in one tile of 256 a side, deflated.
    auto in_one_tile = [&](Kind kind) {
        const bool floats = kind == Kind::float_rgba || kind == Kind::float_rgb_planes;
        const int spp = kind == Kind::grey || kind == Kind::palette ? 1 : kind == Kind::float_rgba ? 4 : 3;
        std::vector<std::uint8_t> samples;
        for (int i = 0; i < side * side; ++i) {
            const std::uint8_t* p = &picture.rgba[std::size_t(i) * 4];
            if (floats)
                for (int k = 0; k < spp; ++k) append_float(samples, float(p[k]) / 255, 32);
            else if (spp == 1)
                samples.push_back(kind == Kind::palette ? std::uint8_t(p[0] & 0xF0) : p[1]);
            else
                samples.insert(samples.end(), p, p + 3);
        }
        // A palette of greys, so that the red of each pixel shows as its level.
        std::vector<std::uint16_t> map(256);
        for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::uint16_t(i * 257);
        const pt::TiffLayout layout{0, 256, 256, kind == Kind::rgb_planes || kind == Kind::float_rgb_planes};
        return pt::tiff_of_samples(side, side, spp, floats ? 4 : 1, samples, layout, [&](TIFF* t) {
            const std::uint16_t photometric = kind == Kind::grey      ? PHOTOMETRIC_MINISBLACK
                                              : kind == Kind::palette ? PHOTOMETRIC_PALETTE
                                                                      : PHOTOMETRIC_RGB;
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            if (kind == Kind::palette) TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
            if (floats) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            if (kind == Kind::float_rgba) {
                const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
                TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
            }
        });
    };
    auto tiles_of = [](std::uint32_t tile) { return Fields{{TIFFTAG_TILEWIDTH, tile}, {TIFFTAG_TILELENGTH, tile}}; };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool decodes;
    };
    const Case cases[] = {
        {"RGB in a 256 x 256 tile", in_one_tile(Kind::rgb), true},
        {"RGB in planes in a 256 x 256 tile", in_one_tile(Kind::rgb_planes), true},
        {"a palette in a 256 x 256 tile", in_one_tile(Kind::palette), true},
        {"float RGB in planes in a 256 x 256 tile", in_one_tile(Kind::float_rgb_planes), true},
        {"RGB declaring tiles of 65520", with_fields(in_one_tile(Kind::rgb), tiles_of(65520)), false},
        {"RGB declaring tiles of 32768", with_fields(in_one_tile(Kind::rgb), tiles_of(32768)), false},
        {"grey declaring tiles of 16384", with_fields(in_one_tile(Kind::grey), tiles_of(16384)), false},
        {"RGB in planes declaring tiles of 65520", with_fields(in_one_tile(Kind::rgb_planes), tiles_of(65520)), false},
        {"a palette declaring tiles of 65520", with_fields(in_one_tile(Kind::palette), tiles_of(65520)), false},
        {"float RGB in planes declaring tiles of 32768",
         with_fields(in_one_tile(Kind::float_rgb_planes), tiles_of(32768)),
         false},
        {"4096 x 4096 float RGBA in one tile",
         with_fields(in_one_tile(Kind::float_rgba),
                     {{TIFFTAG_IMAGEWIDTH, 4096}, {TIFFTAG_IMAGELENGTH, 4096}, {TIFFTAG_TILEWIDTH, 4096},
                      {TIFFTAG_TILELENGTH, 4096}}),
         false},
    };
    test_support::TempDir dir("vision-tiff-tiles");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("picture.tif");
        test_support::write_file(path, std::string(c.bytes.begin(), c.bytes.end()));
        const ChildDecode run = decode_in_child(path, 200'000'000);
        EXPECT_EQ(run.decoded, c.decodes) << run.output;
        if (!c.decodes) EXPECT_EQ(run.reason, "tile too large") << run.output;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(run.growth, std::uint64_t(16) << 20) << run.output;
#endif
        std::printf("%s: %s, the decode's peak grew by %.1f MiB\n", c.name, c.decodes ? "decoded" : "refused",
                    double(run.growth) / (1 << 20));
        if (!c.decodes) continue;
        // Only the ordinary ones are decoded here too, and show the picture.
        auto image = tiff_decoded(c.bytes);
        ASSERT_TRUE(image) << image.error().reason;
        ASSERT_EQ(image->width, side);
        for (const auto& [x, y] : {std::pair{3, 4}, std::pair{20, 27}}) {
            const std::uint8_t* p = &picture.rgba[(std::size_t(y) * side + x) * 4];
            const std::array<int, 3> want = std::string(c.name).starts_with("a palette")
                                                ? std::array<int, 3>{p[0] & 0xF0, p[0] & 0xF0, p[0] & 0xF0}
                                                : std::array<int, 3>{p[0], p[1], p[2]};
            EXPECT_TRUE(within_levels(pixel_of(*image, x, y), want, 1)) << text_of(pixel_of(*image, x, y));
        }
    }
}
