#include <cmath>
#include <cstring>

#include "platform/vision/faces.hpp"
#include "platform/vision/requests.hpp"
#include "platform/vision/testing.hpp"

namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

pv::Image picture_image(const pt::Picture& p) { return pv::from_rgba(p.width, p.height, p.rgba); }

pv::Image decoded(const std::vector<std::uint8_t>& bytes, int max = 768) {
    auto source = pv::ImageSource::from_bytes(bytes);
    EXPECT_TRUE(source);
    auto image = pv::decode(*source, max);
    EXPECT_TRUE(image);
    return *image;
}

std::vector<float> floats_of(const pv::FeaturePrintObservation& o) {
    std::vector<float> v(o.element_count);
    std::memcpy(v.data(), o.data.data(), o.data.size());
    return v;
}

}  // namespace

TEST(VisionFeaturePrint, UnitLengthFloat32AndDeterministic) {
    auto image = picture_image(pt::scene(320, 240, 11));
    pv::FeaturePrintRequest a, b;
    ASSERT_TRUE(a.perform(image));
    ASSERT_TRUE(b.perform(image));
    ASSERT_TRUE(a.results && a.results->size() == 1);
    const auto& o = a.results->front();
    EXPECT_EQ(o.element_type, 1);
    EXPECT_EQ(o.request_revision, 2);
    EXPECT_EQ(o.data.size(), o.element_count * 4);
    EXPECT_EQ(o.data, b.results->front().data);
    double sum = 0;
    for (float x : floats_of(o)) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);

    // A flat picture has no gradients and still gets a unit print.
    pt::Picture flat{50, 50, std::vector<std::uint8_t>(50 * 50 * 4, 255)};
    pv::FeaturePrintRequest c;
    c.set_revision(1);
    ASSERT_TRUE(c.perform(picture_image(flat)));
    EXPECT_EQ(c.results->front().request_revision, 1);
    sum = 0;
    for (float x : floats_of(c.results->front())) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(VisionRequests, UnsupportedKindsFailWithTheirText) {
    auto image = picture_image(pt::scene(64, 64, 1));
    const auto& f = pv::linux_requests();
    std::vector<std::unique_ptr<pv::Request>> requests;
    requests.push_back(f.face_capture_quality());
    requests.push_back(f.text_rectangles());
    requests.push_back(f.document_segmentation());
    requests.push_back(f.classify_image());
    requests.push_back(f.aesthetics());
    for (auto& r : requests) {
        auto result = r->perform(image);
        ASSERT_FALSE(result) << r->name();
        EXPECT_EQ(result.error(), pv::unsupported_error());
        EXPECT_EQ(result.error().message, "unsupported_on_linux");
    }
}

TEST(VisionRequests, CancelledRequestFailsWithCancellation) {
    pv::SaliencyRequest r;
    r.cancel();
    auto result = r.perform(picture_image(pt::scene(64, 64, 1)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), pv::cancelled_error());
    EXPECT_FALSE(r.results);

    // Cancelled from another thread while it runs.
    auto big = picture_image(pt::scene(768, 768, 2));
    for (int i = 0; i < 3; ++i) {
        pv::FaceLandmarksRequest faces;
        std::thread canceller([&] { faces.cancel(); });
        auto outcome = faces.perform(big);
        canceller.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), pv::cancelled_error());
    }
}

TEST(VisionSaliency, RegionsOfAnObjectAndNoneOfAFlatPicture) {
    pt::Picture flat{100, 80, std::vector<std::uint8_t>(100 * 80 * 4, 200)};
    pv::SaliencyRequest none;
    ASSERT_TRUE(none.perform(picture_image(flat)));
    ASSERT_EQ(none.results->size(), 1u);
    ASSERT_TRUE(none.results->front().salient_objects);
    EXPECT_TRUE(none.results->front().salient_objects->empty());

    // One dark square in the upper right of a grey field.
    pt::Picture spot = flat;
    for (int y = 10; y < 26; ++y)
        for (int x = 70; x < 86; ++x) std::memset(spot.at(x, y), 20, 3);
    pv::SaliencyRequest one;
    ASSERT_TRUE(one.perform(picture_image(spot)));
    const auto& objects = *one.results->front().salient_objects;
    ASSERT_FALSE(objects.empty());
    const auto& box = objects.front().bounding_box;
    double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    EXPECT_NEAR(cx, 0.78, 0.1);
    EXPECT_NEAR(cy, 1.0 - 18.0 / 80, 0.12);  // lower-left origin: near the top
    for (const auto& o : objects) {
        EXPECT_GE(o.bounding_box.x, 0);
        EXPECT_LE(o.bounding_box.x + o.bounding_box.width, 1.0 + 1e-9);
        EXPECT_GE(o.bounding_box.y, 0);
        EXPECT_LE(o.bounding_box.y + o.bounding_box.height, 1.0 + 1e-9);
    }
}

TEST(VisionFaces, AstronautPortraitHasOneFaceWithEyes) {
    auto image = decoded(pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg"));
    auto faces = pv::detect_faces(image);
    ASSERT_TRUE(faces) << faces.error().message;
    ASSERT_EQ(faces->size(), 1u);
    const auto& f = faces->front();
    // The face is in the upper middle of the portrait: with the origin at
    // the lower left its box lies in the upper half.
    EXPECT_GT(f.bounds.y, 0.4);
    EXPECT_GT(f.bounds.x, 0.25);
    EXPECT_LT(f.bounds.x + f.bounds.width, 0.8);
    ASSERT_EQ(f.left_eye.size(), 6u);
    ASSERT_EQ(f.right_eye.size(), 6u);
    auto mean = [](const std::vector<pv::PointD>& points) {
        pv::PointD m;
        for (auto p : points) { m.x += p.x / points.size(); m.y += p.y / points.size(); }
        return m;
    };
    auto l = mean(f.left_eye), r = mean(f.right_eye);
    // Eyes sit in the upper half of the face box, 36..41 left of 42..47.
    EXPECT_GT(l.y, 0.5);
    EXPECT_GT(r.y, 0.5);
    EXPECT_LT(l.x, r.x);
    for (auto p : f.left_eye) {
        EXPECT_GE(p.x, 0); EXPECT_LE(p.x, 1); EXPECT_GE(p.y, 0); EXPECT_LE(p.y, 1);
    }

    pv::FaceLandmarksRequest request;
    ASSERT_TRUE(request.perform(image));
    ASSERT_EQ(request.results->size(), 1u);
    const auto& o = request.results->front();
    EXPECT_EQ(o.bounding_box, f.bounds);
    ASSERT_TRUE(o.landmarks);
    EXPECT_EQ(o.landmarks->left_eye, f.left_eye);
    EXPECT_FALSE(o.landmarks->left_pupil);
    EXPECT_FALSE(o.yaw);
    EXPECT_FALSE(o.roll);

    pt::Picture empty = pt::scene(300, 200, 4);
    auto none = pv::detect_faces(picture_image(empty));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}
