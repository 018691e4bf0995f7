#include <cstdio>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include <jpeglib.h>
#include <lcms2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs.hpp"
#include "jpeg.hpp"
#include "platform/vision/image.hpp"
#include "platform/vision/reduce.hpp"
#include "platform/vision/testing.hpp"

namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

pv::DecodeResult<pv::Image> decode_bytes(std::vector<std::uint8_t> bytes, int max, const pv::DecodeLimits& limits = {}) {
    auto source = pv::ImageSource::from_bytes(std::move(bytes), limits);
    if (!source) return std::unexpected(source.error());
    return pv::decode(*source, max);
}

std::array<int, 3> rgb_at(const pv::Image& image, int x, int y) {
    const std::uint8_t* p = image.rgba->data() + (std::size_t(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

void expect_opaque_layout(const pv::Image& image) {
    ASSERT_TRUE(image.rgba);
    ASSERT_EQ(image.rgba->size(), std::size_t(image.width) * image.height * 4);
    for (std::size_t i = 3; i < image.rgba->size(); i += 4) ASSERT_EQ((*image.rgba)[i], 255) << "byte " << i;
}

constexpr std::array<int, 3> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, yellow{255, 255, 0};

}  // namespace

TEST(VisionDecode, MaximumDimensionBounds) {
    auto bytes = pt::encode(pt::scene(40, 30, 1), pt::Encoding::png);
    for (auto [max, ok] : {std::pair{0, false}, {1, true}, {4096, true}, {4097, false}, {-5, false}}) {
        auto image = decode_bytes(bytes, max);
        EXPECT_EQ(image.has_value(), ok) << max;
        if (image) {
            EXPECT_LE(std::max(image->width, image->height), max);
        }
    }
    EXPECT_EQ(decode_bytes(bytes, 1)->width, 1);
}

TEST(VisionDecode, EveryFormatDecodesAndSmallPicturesKeepTheirSize) {
    auto picture = pt::quadrants(64, 48);
    for (auto encoding : {pt::Encoding::jpeg, pt::Encoding::png, pt::Encoding::tiff, pt::Encoding::webp,
                          pt::Encoding::heic}) {
        SCOPED_TRACE(int(encoding));
        auto bytes = pt::encode(picture, encoding);
        auto source = pv::ImageSource::from_bytes(bytes);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->properties().pixel_width, 64);
        EXPECT_EQ(source->properties().pixel_height, 48);
        auto image = pv::decode(*source, 768);
        ASSERT_TRUE(image) << image.error().reason;
        EXPECT_EQ(image->width, 64);
        EXPECT_EQ(image->height, 48);
        expect_opaque_layout(*image);
        EXPECT_TRUE(near(rgb_at(*image, 8, 8), red));
        EXPECT_TRUE(near(rgb_at(*image, 56, 40), yellow));
    }
}

TEST(VisionDecode, OrientationsComeOutUpright) {
    // Stored pictures that each orientation turns back into the quadrants
    // picture: red top left, green top right, blue bottom left, yellow bottom right.
    auto upright = pt::quadrants(80, 60);
    auto stored_for = [&](int o) {
        bool swap = o >= 5;
        pt::Picture s{swap ? 60 : 80, swap ? 80 : 60, {}};
        s.rgba.resize(std::size_t(s.width) * s.height * 4);
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 80; ++x) {
                int sx = x, sy = y, W = 80, H = 60;
                // where the upright pixel (x, y) is stored for orientation o
                switch (o) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = W - 1 - x; break;
                case 7: sx = H - 1 - y; sy = W - 1 - x; break;
                case 8: sx = H - 1 - y; sy = x; break;
                }
                std::memcpy(s.at(sx, sy), upright.at(x, y), 4);
            }
        return s;
    };
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        auto stored = stored_for(o);
        auto source = pv::ImageSource::from_bytes(pt::jpeg_with_exif(stored, std::uint16_t(o)));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->properties().orientation, std::uint32_t(o));
        auto image = pv::decode(*source, 768);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 80);
        ASSERT_EQ(image->height, 60);
        EXPECT_TRUE(near(rgb_at(*image, 10, 10), red));
        EXPECT_TRUE(near(rgb_at(*image, 70, 10), green));
        EXPECT_TRUE(near(rgb_at(*image, 10, 50), blue));
        EXPECT_TRUE(near(rgb_at(*image, 70, 50), yellow));

        // normalize takes the orientation as an argument instead.
        auto flat = decode_bytes(pt::encode(stored, pt::Encoding::png), 768);
        ASSERT_TRUE(flat);
        auto turned = pv::normalize(*flat, std::uint32_t(o), 768);
        ASSERT_TRUE(turned);
        ASSERT_EQ(turned->width, 80);
        EXPECT_TRUE(near(rgb_at(*turned, 70, 10), green));
        EXPECT_TRUE(near(rgb_at(*turned, 10, 50), blue));
    }
}

TEST(VisionDecode, RotatedLargePhotoScalesToPortrait) {
    auto bytes = pt::jpeg_with_exif(pt::scene(4000, 3000, 7), 6);
    auto image = decode_bytes(bytes, 768);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 576);
    EXPECT_EQ(image->height, 768);
    EXPECT_EQ(image->rgba->size(), 1'769'472u);
    expect_opaque_layout(*image);
}

TEST(VisionDecode, ReducedJpegDecodeMatchesFullDecode) {
    auto picture = pt::scene(2400, 1600, 3);
    auto bytes = pt::encode(picture, pt::Encoding::jpeg, 92);
    auto reduced = decode_bytes(bytes, 300);  // 1/8 scale
    auto full = pv::normalize(pv::from_rgba(2400, 1600, picture.rgba), 1, 300);
    ASSERT_TRUE(reduced && full);
    ASSERT_EQ(reduced->width, 300);
    ASSERT_EQ(reduced->height, 200);
    double error = 0;
    for (std::size_t i = 0; i < reduced->rgba->size(); ++i) error += std::abs(int((*reduced->rgba)[i]) - int((*full->rgba)[i]));
    EXPECT_LT(error / reduced->rgba->size(), 6.0);
}

TEST(VisionDecode, TransparencyBecomesWhite) {
    pt::Picture clear{30, 20, std::vector<std::uint8_t>(30 * 20 * 4, 0)};
    pt::Picture half = pt::quadrants(30, 20);
    for (std::size_t i = 3; i < half.rgba.size(); i += 4) half.rgba[i] = 128;
    for (auto encoding : {pt::Encoding::png, pt::Encoding::webp, pt::Encoding::tiff, pt::Encoding::heic}) {
        SCOPED_TRACE(int(encoding));
        auto image = decode_bytes(pt::encode(clear, encoding, 100), 768);
        ASSERT_TRUE(image);
        for (std::uint8_t b : *image->rgba) ASSERT_GE(b, encoding == pt::Encoding::heic ? 250 : 255);
        auto blended = decode_bytes(pt::encode(half, encoding, 100), 768);
        ASSERT_TRUE(blended);
        expect_opaque_layout(*blended);
        EXPECT_TRUE(near(rgb_at(*blended, 2, 2), {255, 127, 127}, 12));
    }
}

TEST(VisionDecode, NonImagesAndDamagedFilesAreRefused) {
    auto jpeg = pt::encode(pt::scene(64, 64, 2), pt::Encoding::jpeg);
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20),
        std::vector<std::uint8_t>(1000, 0xFF),
    };
    auto png = pt::encode(pt::scene(64, 64, 2), pt::Encoding::png);
    bad.emplace_back(png.begin(), png.begin() + png.size() / 3);
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(decode_bytes(bad[i], 768)) << i;
}

TEST(VisionDecode, HeaderPixelCountIsCheckedBeforeDecoding) {
    pv::DecodeLimits limits;
    limits.max_pixels = 64 * 64;
    for (auto encoding : {pt::Encoding::jpeg, pt::Encoding::png, pt::Encoding::tiff, pt::Encoding::webp,
                          pt::Encoding::heic}) {
        SCOPED_TRACE(int(encoding));
        EXPECT_TRUE(decode_bytes(pt::encode(pt::scene(64, 64, 4), encoding), 768, limits));
        EXPECT_FALSE(decode_bytes(pt::encode(pt::scene(65, 64, 4), encoding), 768, limits));
    }
    // A PNG header claiming 100000 x 100000 pixels over a tiny body.
    auto png = pt::encode(pt::scene(8, 8, 4), pt::Encoding::png);
    for (int i = 0; i < 2; ++i) {
        png[16 + 4 * i] = 0x00; png[17 + 4 * i] = 0x01; png[18 + 4 * i] = 0x86; png[19 + 4 * i] = 0xA0;
    }
    EXPECT_FALSE(decode_bytes(png, 768));
}

TEST(VisionDecode, SourceOverReadCallbackReadsPropertiesAndDates) {
    auto bytes = pt::jpeg_with_exif(pt::scene(120, 90, 5), 6, "2023:07:14 09:12:55", "+02:00", "2023:07:14",
                                    7 * 3600 + 12 * 60 + 55.5);
    std::size_t calls = 0;
    auto read = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        ++calls;
        std::size_t n = std::min<std::size_t>({into.size(), 1000, bytes.size() - offset});
        std::memcpy(into.data(), bytes.data() + offset, n);
        return n;
    };
    auto source = pv::ImageSource::from_callback(read, bytes.size());
    ASSERT_TRUE(source);
    EXPECT_GT(calls, 1u);
    const auto& p = source->properties();
    EXPECT_EQ(p.format, pv::Format::jpeg);
    EXPECT_EQ(p.pixel_width, 120);
    EXPECT_EQ(p.pixel_height, 90);
    EXPECT_EQ(p.orientation, 6u);
    EXPECT_EQ(p.exif_date_time_original, "2023:07:14 09:12:55");
    EXPECT_EQ(p.exif_offset_time_original, "+02:00");
    EXPECT_EQ(p.gps_date_stamp, "2023:07:14");
    EXPECT_EQ(p.gps_time_stamp, "07:12:55.500");

    // A read that stops half-way leaves a picture the decoder refuses.
    auto failing = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        return offset >= bytes.size() / 2 ? 0 : read(offset, into);
    };
    EXPECT_FALSE(pv::ImageSource::from_callback(failing, bytes.size()));
    // So is a JPEG cut before its end marker.
    EXPECT_FALSE(decode_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2), 768));
}

TEST(VisionDecode, SeededCorruptionsNeverCrash) {
    std::mt19937 rng(52);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (auto encoding : {pt::Encoding::jpeg, pt::Encoding::png, pt::Encoding::tiff, pt::Encoding::webp,
                          pt::Encoding::heic})
        seeds.push_back(pt::encode(pt::scene(48, 40, 9), encoding));
    seeds.push_back(pt::jpeg_with_exif(pt::scene(48, 40, 9), 6, "2023:07:14 09:12:55", "+02:00", "2023:07:14", 10));
    int decoded = 0;
    for (int round = 0; round < 300; ++round) {
        auto bytes = seeds[round % seeds.size()];
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
            case 0: bytes[rng() % bytes.size()] = std::uint8_t(rng()); break;
            case 1: bytes.resize(std::max<std::size_t>(1, rng() % bytes.size())); break;
            case 2: bytes[rng() % std::min<std::size_t>(bytes.size(), 64)] ^= std::uint8_t(1u << (rng() % 8)); break;
            }
        }
        pv::DecodeLimits limits;
        limits.max_pixels = 1 << 22;
        if (auto image = decode_bytes(bytes, 256, limits)) {
            ++decoded;
            expect_opaque_layout(*image);
        }
    }
    EXPECT_GT(decoded, 0);
}

TEST(VisionDecode, EmbeddedProfileIsConvertedToSrgb) {
    pt::Picture grey{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 128)};
    auto untagged = decode_bytes(pt::encode(grey, pt::Encoding::jpeg, 95), 768);
    auto source = pv::ImageSource::from_bytes(pt::jpeg_with_icc(grey, pt::linear_rgb_profile()));
    ASSERT_TRUE(untagged && source);
    EXPECT_TRUE(source->properties().has_icc_profile);
    auto tagged = pv::decode(*source, 768);
    ASSERT_TRUE(tagged);
    // Untagged is sRGB already; linear 128 is about 188 in sRGB.
    EXPECT_TRUE(near(rgb_at(*untagged, 16, 16), {128, 128, 128}, 2));
    EXPECT_TRUE(near(rgb_at(*tagged, 16, 16), {188, 188, 188}, 4));
}

namespace {

// A JPEG written by libjpeg from samples of `components` channels in
// `space`, with `icc` embedded; for CMYK whether Adobe's marker says the
// inks are stored inverted.
std::vector<std::uint8_t> jpeg_of(const std::vector<std::uint8_t>& samples, int width, int height, int components,
                                  J_COLOR_SPACE space, const std::vector<std::uint8_t>& icc, bool adobe = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = unsigned(width);
    info.image_height = unsigned(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, space);
    info.write_Adobe_marker = adobe;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    jpeg_write_icc_profile(&info, icc.data(), unsigned(icc.size()));
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + std::size_t(info.next_scanline) * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

std::vector<std::uint8_t> saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// A grey profile with a linear (gamma 1) response.
std::vector<std::uint8_t> linear_grey_profile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    auto bytes = saved(cmsCreateGrayProfile(cmsD50_xyY(), linear));
    cmsFreeToneCurve(linear);
    return bytes;
}

// A CMYK printer profile whose table prints cyan ink as sRGB red, and any
// black as black: a picture only comes out red when the profile decided.
std::vector<std::uint8_t> cyan_prints_red_profile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    auto lab_of = [&](std::array<std::uint8_t, 3> rgb) {
        std::array<cmsUInt16Number, 3> out{};
        cmsDoTransform(to_lab, rgb.data(), out.data(), 1);
        return out;
    };
    const auto white = lab_of({255, 255, 255}), red = lab_of({255, 0, 0}), black = lab_of({0, 0, 0}),
               grey = lab_of({128, 128, 128});
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    // Two grid points per ink, C the slowest index and K the fastest.
    std::vector<cmsUInt16Number> table;
    for (int node = 0; node < 16; ++node) {
        const bool c = node & 8, m = node & 4, y = node & 2, k = node & 1;
        const auto& value = k ? black : (c && !m && !y) ? red : (!c && !m && !y) ? white : grey;
        table.insert(table.end(), value.begin(), value.end());
    }
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // The table between identity curves: the A-to-B tag's shape.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, lut);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(lut);
    return saved(profile);
}

}  // namespace

// Grey and CMYK photos are turned into sRGB by their own profiles, at full
// size and through the DCT's reduced decode alike.
TEST(VisionDecode, GreyAndCmykProfilesAreConvertedToSrgb) {
    constexpr int w = 64, h = 32;
    // Left half one value, right half another.
    auto halves = [&](std::vector<std::uint8_t> left, std::vector<std::uint8_t> right, int scale) {
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < h * scale; ++y)
            for (int x = 0; x < w * scale; ++x) {
                const auto& v = x < w * scale / 2 ? left : right;
                samples.insert(samples.end(), v.begin(), v.end());
            }
        return samples;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> left, right;
        int components;
        J_COLOR_SPACE space;
        std::vector<std::uint8_t> icc;
        bool adobe;
        std::array<int, 3> left_rgb, right_rgb;
    };
    const Case cases[] = {
        // Linear 128 is about 188 in sRGB; the ends stay where they are.
        {"linear grey", {128}, {255}, 1, JCS_GRAYSCALE, linear_grey_profile(), false, {188, 188, 188}, {255, 255, 255}},
        {"linear grey, dark end", {0}, {64}, 1, JCS_GRAYSCALE, linear_grey_profile(), false, {0, 0, 0}, {137, 137, 137}},
        // Adobe's files store 255 for no ink.
        {"cmyk, inverted", {0, 255, 255, 255}, {255, 255, 255, 255}, 4, JCS_CMYK, cyan_prints_red_profile(), true,
         red, {255, 255, 255}},
        {"cmyk, plain", {255, 0, 0, 0}, {0, 0, 0, 255}, 4, JCS_CMYK, cyan_prints_red_profile(), false, red, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (const int scale : {1, 16}) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            auto source = pv::ImageSource::from_bytes(
                jpeg_of(halves(c.left, c.right, scale), w * scale, h * scale, c.components, c.space, c.icc, c.adobe));
            ASSERT_TRUE(source);
            EXPECT_TRUE(source->properties().has_icc_profile);
            auto image = pv::decode(*source, 64);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->width, 64);
            EXPECT_EQ(image->height, 32);
            expect_opaque_layout(*image);
            const auto left = rgb_at(*image, 8, 16), right = rgb_at(*image, 56, 16);
            EXPECT_TRUE(near(left, c.left_rgb, 8)) << left[0] << "," << left[1] << "," << left[2];
            EXPECT_TRUE(near(right, c.right_rgb, 8)) << right[0] << "," << right[1] << "," << right[2];
        }
    }
}

namespace {

bool codecs_module_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libtarnwell_image_codecs") != std::string::npos) return true;
    return false;
}

}  // namespace

// Photos are mostly JPEGs: reading and writing them must not load OpenCV's
// codecs, whose libraries stay resident for the rest of the program's life.
TEST(VisionJpeg, DecodingAndEncodingJpegsLeavesTheCodecsModuleUnloaded) {
    if (codecs_module_mapped()) GTEST_SKIP() << "another test of this process loaded the module first";
    const auto photo = pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg");
    for (int max : {4096, 300, 64}) {
        auto image = decode_bytes(photo, max);
        ASSERT_TRUE(image) << max;
        EXPECT_FALSE(codecs_module_mapped()) << "decoded to " << max;
        auto preview = pv::encode_jpeg(*image, 80);
        ASSERT_TRUE(preview) << max;
        auto again = decode_bytes(*preview, max);
        ASSERT_TRUE(again) << max;
        EXPECT_EQ(again->width, image->width);
    }
    EXPECT_FALSE(codecs_module_mapped());
    // any other kind still loads it on demand
    ASSERT_TRUE(decode_bytes(pt::encode(pt::quadrants(40, 30), pt::Encoding::png), 64));
    EXPECT_TRUE(codecs_module_mapped());
}

// libjpeg read directly gives the very pixels OpenCV's reader gives, at every
// reduction and in grey.
TEST(VisionJpeg, DirectReadsMatchOpenCvsPixelForPixel) {
    const auto photo = pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg");
    const std::span<const std::uint8_t> bytes(photo);
    const cv::Mat encoded(1, static_cast<int>(photo.size()), CV_8UC1, const_cast<std::uint8_t*>(photo.data()));
    const struct {
        int denominator;
        bool grey;
        int flags;
    } cases[] = {
        {1, false, cv::IMREAD_COLOR},           {2, false, cv::IMREAD_REDUCED_COLOR_2},
        {4, false, cv::IMREAD_REDUCED_COLOR_4}, {8, false, cv::IMREAD_REDUCED_COLOR_8},
        {1, true, cv::IMREAD_GRAYSCALE},        {4, true, cv::IMREAD_REDUCED_GRAYSCALE_4},
    };
    for (const auto& c : cases) {
        const cv::Mat direct = pv::jpeg::pixels(bytes, c.denominator, c.grey ? JCS_GRAYSCALE : JCS_EXT_BGR);
        const cv::Mat theirs = pv::codecs::decode(encoded, c.flags | cv::IMREAD_IGNORE_ORIENTATION);
        ASSERT_FALSE(direct.empty()) << c.denominator << c.grey;
        ASSERT_EQ(direct.size(), theirs.size()) << c.denominator << c.grey;
        ASSERT_EQ(direct.type(), theirs.type()) << c.denominator << c.grey;
        EXPECT_EQ(cv::norm(direct, theirs, cv::NORM_INF), 0.0) << c.denominator << c.grey;
    }
    // what libjpeg cannot read is refused, not guessed
    const std::vector<std::uint8_t> cut(photo.begin(), photo.begin() + 200);
    EXPECT_TRUE(pv::jpeg::pixels(cut, 1, JCS_EXT_BGR).empty());
    EXPECT_TRUE(pv::jpeg::pixels(bytes, 1, JCS_CMYK).empty()) << "inks of a colour photo";
}
