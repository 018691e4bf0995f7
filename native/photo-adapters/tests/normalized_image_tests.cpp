/*
 * Checks that images are brought within a maximum side length while keeping their shape, and that
 * a bad bound, unreadable bytes or a bad orientation is refused. One test goes through encoded
 * bytes, the other through an image source and raw pixels.
 */
#include "ov_apple/normalized_image.hpp"
#include "platform/vision/testing.hpp"

using namespace ov_apple;
namespace pt = platform::vision::testing;

namespace {

bool is_invalid_image(const Failure& f) {
    auto* e = apple_error(f);
    return e && e->kind() == OVAppleError::Case::invalidImage;
}

}  // namespace

TEST(NormalizedImage, MaximumDimensionBoundsAndBadBytes) {
    auto bytes = pt::encode(pt::scene(20, 10, 1), pt::Encoding::png);
    // The accepted range runs from 1 to 4096 with both ends included, so 0 and 4097 fall just
    // outside.
    for (auto [max, ok] : {std::pair{0, false}, {1, true}, {4096, true}, {4097, false}}) {
        auto image = OVNormalizedImage::decode(bytes, max);
        ASSERT_EQ(image.has_value(), ok) << max;
        if (!ok) {
            EXPECT_TRUE(is_invalid_image(image.error()));
        }
    }
    auto junk = OVNormalizedImage::decode(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'}, 768);
    ASSERT_FALSE(junk);
    EXPECT_TRUE(is_invalid_image(junk.error()));
}

TEST(NormalizedImage, RotatedPhotoAndNormalizeKeepAspect) {
    auto source = platform::vision::ImageSource::from_bytes(pt::jpeg_with_exif(pt::scene(4000, 3000, 2), 6));
    ASSERT_TRUE(source);
    auto image = OVNormalizedImage::decode(*source, 768);
    ASSERT_TRUE(image);
    // Orientation 6 turns the photo on its side, so 4000x3000 becomes 3000x4000; scaling by
    // 768/4000 then gives 576x768.
    EXPECT_EQ(image->width(), 576);
    EXPECT_EQ(image->height(), 768);
    EXPECT_EQ(image->rgba().size(), 1'769'472u);
    EXPECT_EQ(image->rgba().data(), image->image().rgba->data());  // one buffer

    auto picture = pt::scene(1000, 333, 3);
    auto normal = OVNormalizedImage::normalize(platform::vision::from_rgba(1000, 333, picture.rgba), 1, 768);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->width(), 768);
    // 333 * 768 / 1000 is 255.744, which rounds to 256.
    EXPECT_EQ(normal->height(), 256);
    auto small = OVNormalizedImage::normalize(platform::vision::from_rgba(1000, 333, picture.rgba), 1, 4096);
    // A bound above the longer side does not enlarge the image.
    EXPECT_EQ(small->width(), 1000);
    // EXIF orientations run from 1 to 8.
    EXPECT_FALSE(OVNormalizedImage::normalize(platform::vision::from_rgba(1000, 333, picture.rgba), 9, 768));
    for (std::size_t i = 3; i < normal->rgba().size(); i += 4) ASSERT_EQ(normal->rgba()[i], 255);
}
