#include <cstdio>
#include <random>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

#include "platform/vision/image.hpp"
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
    auto cut = pv::ImageSource::from_callback(failing, bytes.size());
    EXPECT_FALSE(cut && pv::decode(*cut, 768));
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

std::vector<std::uint8_t> saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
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
        {"linear grey", {128}, {255}, 1, JCS_GRAYSCALE, pt::linear_grey_profile(), false, {188, 188, 188}, {255, 255, 255}},
        {"linear grey, dark end", {0}, {64}, 1, JCS_GRAYSCALE, pt::linear_grey_profile(), false, {0, 0, 0}, {137, 137, 137}},
        // Adobe's files store 255 for no ink.
        {"cmyk, inverted", {0, 255, 255, 255}, {255, 255, 255, 255}, 4, JCS_CMYK, cyan_prints_red_profile(), true,
         red, {255, 255, 255}},
        {"cmyk, plain", {255, 0, 0, 0}, {0, 0, 0, 255}, 4, JCS_CMYK, cyan_prints_red_profile(), false, red, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (const int scale : {1, 16}) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            auto source = pv::ImageSource::from_bytes(
                pt::jpeg_of_samples(halves(c.left, c.right, scale), w * scale, h * scale, c.components, c.space, c.icc, c.adobe));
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

constexpr std::size_t kPiece = 64 * 1024;

// A file served from memory the way a checked reader serves it, with a note
// of what was asked; reads from `fail_from` on fail.
struct RecordedReads {
    const std::vector<std::uint8_t>& bytes;
    std::uint64_t fail_from = UINT64_MAX;
    std::size_t calls = 0, largest = 0, total = 0;

    pv::ReadCallback callback() {
        return [this](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            ++calls;
            largest = std::max(largest, into.size());
            if (offset >= fail_from || offset >= bytes.size()) return 0;
            const std::size_t n = std::min<std::size_t>(into.size(), bytes.size() - offset);
            std::memcpy(into.data(), bytes.data() + offset, n);
            total += n;
            return n;
        };
    }
};

}  // namespace

// The file is read in pieces of at most 64 KiB when the decoder needs them,
// never gathered whole when the source is made: the pixels are those of the
// same file in memory, and a read failing part-way through fails the decode.
TEST(VisionDecode, CallbackSourcesDecodeFromPiecesOnDemand) {
    const pt::Picture picture = pt::grainy(900, 600, 3);
    for (auto encoding : {pt::Encoding::jpeg, pt::Encoding::png, pt::Encoding::tiff, pt::Encoding::webp,
                          pt::Encoding::heic}) {
        SCOPED_TRACE(int(encoding));
        const auto bytes = pt::encode(picture, encoding, 95);
        RecordedReads reads{bytes};
        auto source = pv::ImageSource::from_callback(reads.callback(), bytes.size());
        ASSERT_TRUE(source);
        const std::size_t at_source = reads.total;
        if (encoding == pt::Encoding::jpeg) {
            EXPECT_LT(at_source, bytes.size() / 4);  // the header alone
        }
        auto image = pv::decode(*source, 300);
        ASSERT_TRUE(image) << image.error().reason;
        EXPECT_GT(reads.total, at_source);
        EXPECT_LE(reads.largest, kPiece);
        auto from_memory = decode_bytes(bytes, 300);
        ASSERT_TRUE(from_memory);
        EXPECT_EQ(*image->rgba, *from_memory->rgba);

        RecordedReads broken{bytes, bytes.size() * 3 / 4};
        auto cut = pv::ImageSource::from_callback(broken.callback(), bytes.size());
        EXPECT_FALSE(cut && pv::decode(*cut, 300));
    }
}

// Rows are scaled down as they come, each adding its share to the target
// pixels it covers, after being composited over white: the picture an area
// resize of the whole composited bitmap gives.
TEST(VisionDecode, RowByRowScalingMatchesAnAreaResizeOfTheWholePicture) {
    pt::Picture picture = pt::scene(1001, 703, 6);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) picture.at(x, y)[3] = std::uint8_t(x < 333 ? 255 : x < 666 ? 128 : 40);
    const auto reference = pv::normalize(pv::from_rgba(picture.width, picture.height, picture.rgba), 1, 300);
    ASSERT_TRUE(reference);
    for (auto encoding : {pt::Encoding::png, pt::Encoding::tiff, pt::Encoding::webp}) {
        SCOPED_TRACE(int(encoding));
        auto image = decode_bytes(pt::encode(picture, encoding, 101), 300);
        ASSERT_TRUE(image) << image.error().reason;
        ASSERT_EQ(image->width, reference->width);
        ASSERT_EQ(image->height, reference->height);
        double total = 0;
        int worst = 0;
        for (std::size_t i = 0; i < image->rgba->size(); ++i) {
            const int d = std::abs(int((*image->rgba)[i]) - int((*reference->rgba)[i]));
            total += d;
            worst = std::max(worst, d);
        }
        EXPECT_LT(total / image->rgba->size(), 0.5);
        EXPECT_LE(worst, 2);
    }
}

namespace {

// A CMYK printer profile that lcms2 reads but cannot convert by: it has no
// table from the inks to colour.
std::vector<std::uint8_t> cmyk_profile_without_tables() {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    return saved(profile);
}

}  // namespace

// A CMYK photo whose profile cannot convert it takes the fixed conversion of
// inks to colour, as the same photo without a profile or with an unreadable
// one does, stored plain or inverted as Adobe's files are.
TEST(VisionDecode, CmykWithoutAUsableProfileTakesTheFixedConversion) {
    constexpr int w = 64, h = 32;
    const std::vector<std::uint8_t> unreadable(200, 0x5A);
    const std::pair<const char*, std::vector<std::uint8_t>> profiles[] = {
        {"no profile", {}}, {"unreadable profile", unreadable}, {"profile without tables", cmyk_profile_without_tables()}};
    for (const bool adobe : {true, false}) {
        // Full cyan ink on the left, no ink on the right.
        const std::uint8_t none = adobe ? 255 : 0, full = adobe ? 0 : 255;
        std::vector<std::uint8_t> inks;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) inks.insert(inks.end(), {x < w / 2 ? full : none, none, none, none});
        for (const auto& [name, icc] : profiles) {
            SCOPED_TRACE(std::string(name) + (adobe ? ", inverted" : ", plain"));
            auto source = pv::ImageSource::from_bytes(pt::jpeg_of_samples(inks, w, h, 4, JCS_CMYK, icc, adobe));
            ASSERT_TRUE(source);
            auto image = pv::decode(*source, 64);
            ASSERT_TRUE(image) << image.error().reason;
            expect_opaque_layout(*image);
            const auto left = rgb_at(*image, 8, 16), right = rgb_at(*image, 56, 16);
            EXPECT_TRUE(near(left, {0, 255, 255}, 8)) << left[0] << "," << left[1] << "," << left[2];
            EXPECT_TRUE(near(right, {255, 255, 255}, 8)) << right[0] << "," << right[1] << "," << right[2];
        }
    }
}

namespace {

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// The first box of `type` among the boxes in [from, to): its offset and size.
std::pair<std::size_t, std::size_t> box_of(const std::vector<std::uint8_t>& b, std::string_view type, std::size_t from,
                                           std::size_t to) {
    for (std::size_t at = from; at + 8 <= to;) {
        const std::size_t size = be32_at(b, at);
        if (std::string_view(reinterpret_cast<const char*>(b.data() + at + 4), 4) == type) return {at, size};
        if (size < 8) break;
        at += size;
    }
    ADD_FAILURE() << "no " << type << " box";
    return {0, 0};
}

// A HEIC of a 64 x 48 picture whose primary image, the one-tile grid libheif
// writes, is turned into an overlay of that tile on a canvas of the given
// size; its header (the image's ispe) still says 64 x 48. The alpha grid is
// no longer attached, so the overlay is the whole picture.
std::vector<std::uint8_t> heic_overlay(std::uint32_t canvas_width, std::uint32_t canvas_height) {
    auto b = pt::encode(pt::scene(64, 48, 2), pt::Encoding::heic);
    const auto [meta, meta_size] = box_of(b, "meta", 0, b.size());
    const std::size_t inside = meta + 12, end = meta + meta_size;
    const auto [pitm, pitm_size] = box_of(b, "pitm", inside, end);
    const std::uint32_t primary = (std::uint32_t(b[pitm + 12]) << 8) | b[pitm + 13];
    const auto [iinf, iinf_size] = box_of(b, "iinf", inside, end);
    for (std::size_t at = iinf + 14; at + 20 <= iinf + iinf_size; at += be32_at(b, at)) {
        if (((std::uint32_t(b[at + 12]) << 8) | b[at + 13]) == primary) std::memcpy(&b[at + 16], "iovl", 4);
    }
    const auto [iref, iref_size] = box_of(b, "iref", inside, end);
    for (std::size_t at = iref + 12; at + 8 <= iref + iref_size; at += be32_at(b, at)) {
        if (std::memcmp(&b[at + 4], "auxl", 4) == 0) std::memcpy(&b[at + 4], "zzzz", 4);
    }
    // The overlay: version 0, 32-bit fields, a white fill, the canvas and
    // the tile's offset (0, 0).
    std::vector<std::uint8_t> overlay = {0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    overlay.resize(26, 0);
    put_be32(overlay, 10, canvas_width);
    put_be32(overlay, 14, canvas_height);
    const auto [idat, idat_size] = box_of(b, "idat", inside, end);
    const std::uint32_t appended_at = std::uint32_t(idat_size - 8);
    // iloc version 1 with 4-byte offsets and lengths and bases, as libheif writes it.
    const auto [iloc, iloc_size] = box_of(b, "iloc", inside, end);
    EXPECT_EQ(b[iloc + 8], 1);
    EXPECT_EQ(b[iloc + 12], 0x44);
    EXPECT_EQ(b[iloc + 13], 0x40);
    const std::size_t count = (std::size_t(b[iloc + 14]) << 8) | b[iloc + 15];
    std::size_t at = iloc + 16;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t id = (std::uint32_t(b[at]) << 8) | b[at + 1];
        const int method = b[at + 3] & 15;
        const std::size_t extents = (std::size_t(b[at + 10]) << 8) | b[at + 11];
        for (std::size_t e = 0; e < extents; ++e) {
            const std::size_t extent = at + 12 + e * 8;
            if (id == primary) {
                put_be32(b, extent, appended_at);
                put_be32(b, extent + 4, std::uint32_t(overlay.size()));
            } else if (method == 0) {
                // The coded data lies behind the meta box, which grows.
                put_be32(b, extent, be32_at(b, extent) + std::uint32_t(overlay.size()));
            }
        }
        at += 12 + extents * 8;
    }
    put_be32(b, idat, std::uint32_t(idat_size + overlay.size()));
    put_be32(b, meta, std::uint32_t(meta_size + overlay.size()));
    b.insert(b.begin() + std::ptrdiff_t(idat + idat_size), overlay.begin(), overlay.end());
    return b;
}

}  // namespace

// An overlay is decoded onto its own canvas, so the pixel bound applies to
// the canvas whatever the header says, before anything is allocated; a canvas
// within the bound still decodes.
TEST(VisionDecode, HeifOverlayCanvasIsBoundedBeforeDecoding) {
    pv::DecodeLimits tight;
    tight.max_pixels = 64 * 48;
    struct Case {
        std::uint32_t width, height;
        pv::DecodeLimits limits;
        bool decodes;
    };
    const Case cases[] = {
        {64, 48, tight, true},
        {65, 48, tight, false},
        {32767, 32767, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto source = pv::ImageSource::from_bytes(heic_overlay(c.width, c.height), c.limits);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->properties().pixel_width, 64);
        EXPECT_EQ(source->properties().pixel_height, 48);
        auto image = pv::decode(*source, 768);
        EXPECT_EQ(image.has_value(), c.decodes) << (image ? "" : image.error().reason);
        if (image) {
            EXPECT_EQ(image->width, 64);
            EXPECT_EQ(image->height, 48);
        }
    }
}

namespace {

// An RGB TIFF of the picture in strips of `rows_per_strip` rows, or in tiles
// of tile x tile pixels when `tile` is set.
std::vector<std::uint8_t> tiff_of(const pt::Picture& p, std::uint32_t rows_per_strip, std::uint32_t tile = 0) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), p.rgba.begin() + i, p.rgba.begin() + i + 3);
    return pt::tiff_of_samples(p.width, p.height, 3, 1, rgb, {rows_per_strip, tile, tile}, [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    });
}

}  // namespace

// TIFF rows are fetched whole strips or tiles at a time: every layout gives
// the picture an area resize of the whole gives.
TEST(VisionDecode, TiffStripsAndTilesDecodeAlike) {
    const pt::Picture picture = pt::scene(300, 250, 8);
    const auto reference = pv::normalize(pv::from_rgba(picture.width, picture.height, picture.rgba), 1, 120);
    ASSERT_TRUE(reference);
    struct Layout {
        const char* name;
        std::uint32_t rows_per_strip, tile;
    };
    const Layout layouts[] = {
        {"a strip per row", 1, 0}, {"strips of 7 rows", 7, 0}, {"strips of 100 rows", 100, 0},
        {"one strip", 250, 0},     {"tiles of 16", 0, 16},     {"tiles of 128", 0, 128},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        auto image = decode_bytes(tiff_of(picture, layout.rows_per_strip, layout.tile), 120);
        ASSERT_TRUE(image) << image.error().reason;
        ASSERT_EQ(image->width, reference->width);
        ASSERT_EQ(image->height, reference->height);
        int worst = 0;
        for (std::size_t i = 0; i < image->rgba->size(); ++i)
            worst = std::max(worst, std::abs(int((*image->rgba)[i]) - int((*reference->rgba)[i])));
        EXPECT_LE(worst, 1);
    }
}

namespace {

// Start-of-scan markers; in entropy-coded data 0xFF is always followed by 0
// or a restart marker, so each one found starts a scan.
int scans_in(const std::vector<std::uint8_t>& jpeg) {
    int scans = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
    return scans;
}

// The JPEG with one of its scans given `extra` more times before the end
// marker (libjpeg only warns of a repeated scan): the last one, or with a
// `component` id the last scan of that component alone.
std::vector<std::uint8_t> with_repeated_scan(std::vector<std::uint8_t> jpeg, int extra, int component = 0) {
    std::size_t at = jpeg.size() - 2;
    for (; at > 0; --at) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] != 0xDA) continue;
        if (component == 0 || (jpeg[at + 4] == 1 && jpeg[at + 5] == component)) break;
    }
    // The scan runs to the next marker that is no restart.
    std::size_t end = at + 2 + ((std::size_t(jpeg[at + 2]) << 8) | jpeg[at + 3]);
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xF8) != 0xD0))
        ++end;
    const std::vector<std::uint8_t> scan(jpeg.begin() + std::ptrdiff_t(at), jpeg.begin() + std::ptrdiff_t(end));
    std::vector<std::uint8_t> repeated;
    repeated.reserve(scan.size() * std::size_t(extra));
    for (int i = 0; i < extra; ++i) repeated.insert(repeated.end(), scan.begin(), scan.end());
    jpeg.insert(jpeg.end() - 2, repeated.begin(), repeated.end());
    return jpeg;
}

}  // namespace

// libjpeg takes in every scan before the first row, each walking every block
// of its components: a file is refused once its scans have covered the
// picture 16 times over, or past 100 scans, before it is read to its end,
// while one at either limit still decodes.
TEST(VisionDecode, JpegOfTooManyScansIsRefusedBeforeTheRestIsRead) {
    constexpr int kScans = 100, kPasses = 16, side = 512;
    auto progressive = [](jpeg_compress_struct* info) { jpeg_simple_progression(info); };
    // Grey: every scan covers the whole picture once.
    const auto grey = pt::jpeg_of_samples(std::vector<std::uint8_t>(std::size_t(side) * side, 128), side, side, 1, JCS_GRAYSCALE,
                              {}, false, progressive);
    // Luma sampled 4 by 2: a scan of red-difference alone covers a tenth.
    const auto colour = pt::jpeg_of_samples(std::vector<std::uint8_t>(std::size_t(side) * side * 3, 128), side, side, 3,
                                            JCS_YCbCr, {}, false, [](jpeg_compress_struct* info) {
                                                info->comp_info[0].h_samp_factor = 4;
                                                info->comp_info[0].v_samp_factor = 2;
                                                jpeg_simple_progression(info);
                                            });
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& jpeg;
        int component, scans;
        bool decodes;
    };
    const Case cases[] = {
        {"grey as written", grey, 0, scans_in(grey), true},
        {"grey at the passes", grey, 0, kPasses, true},
        {"grey past the passes", grey, 0, kPasses + 1, false},
        {"colour at the scans", colour, 3, kScans, true},
        {"colour past the scans", colour, 3, kScans + 1, false},
        {"grey with thousands", grey, 0, 20000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.scans) + " scans");
        const auto bytes = with_repeated_scan(c.jpeg, c.scans - scans_in(c.jpeg), c.component);
        ASSERT_EQ(scans_in(bytes), c.scans);
        if (c.scans > 10 * kScans) {
            ASSERT_GT(bytes.size(), 3 * kPiece);
        }
        RecordedReads reads{bytes};
        auto source = pv::ImageSource::from_callback(reads.callback(), bytes.size());
        ASSERT_TRUE(source);
        const std::size_t before = reads.total;
        auto image = pv::decode(*source, 256);
        ASSERT_EQ(image.has_value(), c.decodes) << (image ? "" : image.error().reason);
        if (image) {
            expect_opaque_layout(*image);
            EXPECT_TRUE(near(rgb_at(*image, 128, 128), {128, 128, 128}, 3));
        } else {
            EXPECT_EQ(image.error().reason, "too many jpeg scans");
            // Refused within the first piece, not after the scans that follow.
            EXPECT_LE(reads.total - before, kPiece);
        }
    }
}

// The header walk and the decoder read the file between them once: the
// walk reads the headers behind long chunks on their own instead of the
// piece around them.
TEST(VisionDecode, PngIsReadOnce) {
    const pt::Picture picture = pt::grainy(1400, 1000, 11);
    const auto bytes = pt::encode(picture, pt::Encoding::png);
    ASSERT_GT(bytes.size(), 8 * kPiece);
    RecordedReads reads{bytes};
    auto source = pv::ImageSource::from_callback(reads.callback(), bytes.size());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->properties().pixel_width, 1400);
    auto image = pv::decode(*source, 300);
    ASSERT_TRUE(image) << image.error().reason;
    const double ratio = double(reads.total) / double(bytes.size());
    EXPECT_LT(ratio, 1.05) << reads.total << " bytes read of " << bytes.size();
    auto from_memory = decode_bytes(bytes, 300);
    ASSERT_TRUE(from_memory);
    EXPECT_EQ(*image->rgba, *from_memory->rgba);
}
