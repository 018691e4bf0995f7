#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "ov_core/photo_pixels.hpp"

namespace {

using namespace ov_core::photo;
using Bytes = std::vector<std::uint8_t>;
struct Rgba {
    std::uint8_t r, g, b, a = 255;
};

Bytes picture(std::size_t w, std::size_t h, const std::function<Rgba(std::size_t, std::size_t)>& at) {
    Bytes out(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const Rgba p = at(x, y);
            std::uint8_t* o = out.data() + (y * w + x) * 4;
            o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
        }
    return out;
}

Bytes grey(std::size_t w, std::size_t h, std::uint8_t v) {
    return picture(w, h, [v](std::size_t, std::size_t) { return Rgba{v, v, v}; });
}

PixelAnalysis analyze(const Bytes& bytes, std::uint64_t w, std::uint64_t h) {
    auto got = analyze_pixels(bytes, w, h);
    EXPECT_TRUE(got.has_value()) << w << "x" << h;
    return got ? *got : PixelAnalysis{};
}

// The measurement as written out step by step: a whole luma plane, one pass
// per sum. The analysis must give the same bits. (This file, like the
// analysis, builds without fused multiply-add.)
PixelAnalysis reference(const Bytes& px, std::size_t w, std::size_t h) {
    const std::size_t n = w * h;
    std::vector<double> luma(n);
    for (std::size_t i = 0; i < n; ++i) {
        luma[i] = ((0.2126 * px[i * 4] + 0.7152 * px[i * 4 + 1]) + 0.0722 * px[i * 4 + 2]) / 255.0;
    }
    PixelAnalysis out;
    double sum = 0;
    for (double l : luma) sum += l;
    std::size_t dark = 0, bright = 0;
    for (double l : luma) dark += l < 8.0 / 255.0;
    for (double l : luma) bright += l > 247.0 / 255.0;
    out.exposure = {sum / double(n), double(dark) / double(n), double(bright) / double(n)};
    double s1 = 0, s2 = 0;
    const auto at = [&](std::size_t x, std::size_t y) { return luma[y * w + x]; };
    for (std::size_t y = 1; y + 1 < h; ++y)
        for (std::size_t x = 1; x + 1 < w; ++x) {
            const double l = (((at(x - 1, y) + at(x + 1, y)) + at(x, y - 1)) + at(x, y + 1)) + (-4.0 * at(x, y));
            s1 += l;
            s2 += l * l;
        }
    const double m = double((w - 2) * (h - 2));
    out.sharpness = std::max(s2 / m - (s1 / m) * (s1 / m), 0.0);
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) {
            const std::size_t y0 = std::min(h * r / 8, h - 1), y1 = std::min(std::max(y0 + 1, h * (r + 1) / 8), h);
            const std::size_t x0 = std::min(w * c / 8, w - 1), x1 = std::min(std::max(x0 + 1, w * (c + 1) / 8), w);
            for (std::size_t k = 0; k < 3; ++k) {
                std::uint64_t total = 0;
                for (std::size_t y = y0; y < y1; ++y)
                    for (std::size_t x = x0; x < x1; ++x) total += px[(y * w + x) * 4 + k];
                out.appearance[(r * 8 + c) * 3 + k] = std::uint8_t(total / ((y1 - y0) * (x1 - x0)));
            }
        }
    return out;
}

Bytes noise(std::size_t w, std::size_t h, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    return picture(w, h, [&](std::size_t, std::size_t) {
        const auto v = rng();
        return Rgba{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    });
}

TEST(AnalyzePixels, MatchesTheStepByStepMeasurementBitForBit) {
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{3, 3}, {3, 17}, {17, 3},  {5, 9},
                                                                    {8, 8}, {9, 7},  {64, 48}, {100, 7}};
    std::uint64_t seed = 1;
    for (const auto& [w, h] : sizes) {
        const Bytes px = noise(w, h, seed++);
        const PixelAnalysis got = analyze(px, w, h), want = reference(px, w, h);
        EXPECT_EQ(got.appearance, want.appearance) << w << "x" << h;
        // Bit equality, not closeness: the order of operations is fixed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.sharpness), std::bit_cast<std::uint64_t>(want.sharpness))
            << w << "x" << h << ": " << got.sharpness << " vs " << want.sharpness;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.exposure.mean), std::bit_cast<std::uint64_t>(want.exposure.mean));
        EXPECT_EQ(got.exposure.dark_fraction, want.exposure.dark_fraction);
        EXPECT_EQ(got.exposure.bright_fraction, want.exposure.bright_fraction);
    }
}

// The mean of n pixels that all have the luma `l`, summed in pixel order.
double mean_of_equal(double l, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += l;
    return sum / static_cast<double>(n);
}

TEST(AnalyzePixels, UniformPictures) {
    const PixelAnalysis g = analyze(grey(16, 12, 128), 16, 12);
    // Exactly the mean of 192 lumas of 128/255: each pixel's luma is exact.
    EXPECT_EQ(g.exposure.mean, mean_of_equal(128.0 / 255.0, 192));
    EXPECT_NEAR(g.exposure.mean, 128.0 / 255.0, 1e-13);
    EXPECT_EQ(g.exposure.dark_fraction, 0.0);
    EXPECT_EQ(g.exposure.bright_fraction, 0.0);
    EXPECT_EQ(g.sharpness, 0.0);  // exactly: every luma is the same 128/255
    for (std::uint8_t v : g.appearance) EXPECT_EQ(v, 128);

    const PixelAnalysis black = analyze(grey(5, 4, 0), 5, 4);
    EXPECT_EQ(black.exposure.mean, 0.0);
    EXPECT_EQ(black.exposure.dark_fraction, 1.0);
    EXPECT_EQ(black.exposure.bright_fraction, 0.0);
    EXPECT_EQ(black.sharpness, 0.0);

    // White's luma rounds to just below 1: still bright, and the mean stays below 1.
    const PixelAnalysis white = analyze(grey(3, 3, 255), 3, 3);
    EXPECT_EQ(white.exposure.bright_fraction, 1.0);
    EXPECT_EQ(white.exposure.dark_fraction, 0.0);
    EXPECT_EQ(white.exposure.mean, mean_of_equal(0.9999999999999999, 9));
    EXPECT_LT(white.exposure.mean, 1.0);
    for (std::uint8_t v : white.appearance) EXPECT_EQ(v, 255);
}

TEST(AnalyzePixels, DarkAndBrightThresholdsAreStrict) {
    struct Case {
        std::uint8_t grey;
        double dark, bright;
    };
    for (const Case& c : {Case{7, 1, 0}, Case{8, 0, 0}, Case{247, 0, 0}, Case{248, 0, 1}}) {
        const PixelAnalysis a = analyze(grey(4, 3, c.grey), 4, 3);
        EXPECT_EQ(a.exposure.dark_fraction, c.dark) << int(c.grey);
        EXPECT_EQ(a.exposure.bright_fraction, c.bright) << int(c.grey);
    }
    // A quarter of the pixels dark: counts are shares of all pixels.
    const Bytes mixed = picture(4, 4, [](std::size_t x, std::size_t y) {
        const std::uint8_t v = (x < 2 && y < 2) ? 7 : 248;
        return Rgba{v, v, v};
    });
    const PixelAnalysis m = analyze(mixed, 4, 4);
    EXPECT_EQ(m.exposure.dark_fraction, 0.25);
    EXPECT_EQ(m.exposure.bright_fraction, 0.75);
}

TEST(AnalyzePixels, SharpnessIsTheVarianceOfTheInteriorLaplacian) {
    // Any 3 x 3 picture has one interior pixel and so no variance.
    EXPECT_EQ(analyze(noise(3, 3, 7), 3, 3).sharpness, 0.0);

    // Columns black, white, black, white: the two interior Laplacians are
    // -2l and +2l (l the white luma), so the variance is 4 l^2. Border
    // pixels have none, so the outer columns change nothing.
    const Bytes stripes = picture(4, 3, [](std::size_t x, std::size_t) {
        const std::uint8_t v = x % 2 ? 255 : 0;
        return Rgba{v, v, v};
    });
    const double l = ((0.2126 * 255 + 0.7152 * 255) + 0.0722 * 255) / 255.0;
    EXPECT_EQ(l, 0.9999999999999999);
    EXPECT_DOUBLE_EQ(analyze(stripes, 4, 3).sharpness, 4 * l * l);
}

TEST(AnalyzePixels, AlphaIsNeverRead) {
    Bytes a = noise(9, 6, 11), b = a;
    for (std::size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<std::uint8_t>(~b[i]);
    EXPECT_EQ(analyze(a, 9, 6), analyze(b, 9, 6));
}

TEST(AnalyzePixels, AppearanceCellsOfNarrowAndUnevenPictures) {
    // Three columns: cells 0-2 cover column 0, 3-5 column 1, 6-7 column 2.
    const Bytes narrow = picture(3, 8, [](std::size_t x, std::size_t y) {
        return Rgba{std::uint8_t(10 * (x + 1)), std::uint8_t(y), std::uint8_t(200)};
    });
    const PixelAnalysis a = analyze(narrow, 3, 8);
    const std::uint8_t want_red[8] = {10, 10, 10, 20, 20, 20, 30, 30};
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) {
            const std::size_t at = (r * 8 + c) * 3;
            EXPECT_EQ(a.appearance[at], want_red[c]) << r << "," << c;
            EXPECT_EQ(a.appearance[at + 1], r) << r << "," << c;
            EXPECT_EQ(a.appearance[at + 2], 200);
        }

    // Cells of two pixels whose red is 0 and 255 truncate to 127.
    const Bytes pairs = picture(16, 8, [](std::size_t x, std::size_t) {
        return Rgba{std::uint8_t(x % 2 ? 255 : 0), 1, 2};
    });
    const PixelAnalysis p = analyze(pairs, 16, 8);
    for (std::size_t cell = 0; cell < 64; ++cell) {
        EXPECT_EQ(p.appearance[cell * 3], 127);
        EXPECT_EQ(p.appearance[cell * 3 + 1], 1);
        EXPECT_EQ(p.appearance[cell * 3 + 2], 2);
    }
}

TEST(AnalyzePixels, RefusesBadSizesBeforeTouchingTheBuffer) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
    const Bytes b36(36), b48(48), b8(8), b24(24);
    struct Case {
        const Bytes* bytes;
        std::uint64_t w, h;
        std::size_t trim = 0, extra = 0;
    };
    const std::vector<Case> refused = {
        {&b24, 2, 3},
        {&b24, 3, 2},
        {&b36, 3, 3, 1},
        {&b36, 3, 3, 0, 1},
        {&b36, kMax32, kMax32},                                  // (2^32 - 1)^2 fits 64 bits but is far too many pixels
        {&b36, std::uint64_t{1} << 32, std::uint64_t{1} << 32},  // the product overflows
        // 3 * (2^62 + 2) / 3 pixels: four bytes each would wrap to 8.
        {&b8, 3, ((std::uint64_t{1} << 62) + 2) / 3},
    };
    for (const Case& c : refused) {
        Bytes bytes = *c.bytes;
        bytes.resize(bytes.size() - c.trim + c.extra);
        auto got = analyze_pixels(bytes, c.w, c.h);
        ASSERT_FALSE(got.has_value()) << c.w << "x" << c.h << " with " << bytes.size() << " bytes";
        EXPECT_EQ(got.error(), PhotoError::InvalidPixels);
    }
    // Swapped sizes give the same length: accepted, and read with the other row length.
    EXPECT_TRUE(analyze_pixels(b48, 3, 4).has_value());
    EXPECT_TRUE(analyze_pixels(b48, 4, 3).has_value());
}

}  // namespace
