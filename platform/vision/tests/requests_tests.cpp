/*
 * Runs the Linux vision requests on drawn pictures and one decoded portrait, and compares what
 * they report with positions known in advance. A test builds a Picture or decodes a file, turns it
 * into an Image, calls perform, and reads the request's results once perform has succeeded.
 * Pictures count rows from the top while result boxes are fractions measured from the lower left,
 * so expected heights are flipped as 1 - y / height. A request that finds nothing still succeeds;
 * an unsupported or cancelled one returns an error instead. The face model test also depends on
 * scopes, since the lifetime of its hold objects decides when the models are released.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/vision/faces.hpp"
#include "platform/vision/requests.hpp"
#include "platform/vision/testing.hpp"

namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

pv::Image picture_image(const pt::Picture& p) { return pv::from_rgba(p.width, p.height, p.rgba); }

// Pass bytes that are known to decode. ASSERT_ macros return void and cannot be used in a function
// with a result, so the checks here record a failure without ending the test.
pv::Image decoded(const std::vector<std::uint8_t>& bytes, int max = 768) {
    auto source = pv::ImageSource::from_bytes(bytes);
    EXPECT_TRUE(source);
    auto image = pv::decode(*source, max);
    EXPECT_TRUE(image);
    return *image;
}

// The reverse of picture_image: the pixels are copied into a vector of their own, so a test can
// darken or blur them while the source image stays as it was.
pt::Picture picture_of(const pv::Image& image) {
    return {image.width, image.height, std::vector<std::uint8_t>(image.rgba->begin(), image.rgba->end())};
}

// An empty box fails here, as width and height must be above zero. The 1e-9 allows for rounding
// when a box that touches the right or top edge has its two fractions added.
void expect_inside_picture(const pv::Box& b) {
    EXPECT_GE(b.x, 0);
    EXPECT_GE(b.y, 0);
    EXPECT_GT(b.width, 0);
    EXPECT_GT(b.height, 0);
    EXPECT_LE(b.x + b.width, 1.0 + 1e-9);
    EXPECT_LE(b.y + b.height, 1.0 + 1e-9);
}

// The print is stored as raw bytes, so it is copied into floats rather than cast. The length
// copied comes from data and the room from element_count, so data must hold exactly four bytes for
// each element.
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
    // A second request object on the same image must give the same bytes, which shows that the
    // print depends on the picture and not on state kept in a request.
    ASSERT_TRUE(b.perform(image));
    ASSERT_TRUE(a.results && a.results->size() == 1);
    const auto& o = a.results->front();
    EXPECT_EQ(o.element_type, 1);
    // No revision was set on this request, so 2 is the default; the request further down sets 1
    // and must report 1 back.
    EXPECT_EQ(o.request_revision, 2);
    EXPECT_EQ(o.data.size(), o.element_count * 4);
    EXPECT_EQ(o.data, b.results->front().data);
    // The squares of a unit vector add up to 1. They are summed in double so that rounding over
    // many elements stays well below the 1e-5 allowed.
    double sum = 0;
    for (float x : floats_of(o)) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);

    // A flat picture has no gradients and still gets a unit print.
    pt::Picture flat{50, 50, std::vector<std::uint8_t>(50 * 50 * 4, 255)};
    // Scaling an all-zero vector to unit length would divide by zero, and a NaN sum fails the
    // comparison below as surely as a wrong length does.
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
    requests.push_back(f.classify_image());
    requests.push_back(f.aesthetics());
    for (auto& r : requests) {
        auto result = r->perform(image);
        ASSERT_FALSE(result) << r->name();
        EXPECT_EQ(result.error(), pv::unsupported_error());
        // The text is pinned as a literal as well, so a change to the message inside
        // unsupported_error cannot pass unnoticed.
        EXPECT_EQ(result.error().message, "unsupported_on_linux");
    }
}

TEST(VisionRequests, CancelledRequestFailsWithCancellation) {
    pv::SaliencyRequest r;
    // A cancel that comes before perform must still count: perform may not clear it on entry, and
    // results must stay unset.
    r.cancel();
    auto result = r.perform(picture_image(pt::scene(64, 64, 1)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), pv::cancelled_error());
    EXPECT_FALSE(r.results);

    // Cancelled from another thread while it runs.
    auto big = picture_image(pt::scene(768, 768, 2));
    for (int i = 0; i < 3; ++i) {
        // Each round takes a fresh request, so a cancellation seen here comes from this round's
        // thread. The cancel may land before perform starts or while it runs, and both must end in
        // the same error; the large picture gives it time to land.
        pv::FaceLandmarksRequest faces;
        std::thread canceller([&] { faces.cancel(); });
        auto outcome = faces.perform(big);
        // Join before the assertion: a failing ASSERT_ returns from the test, and destroying a
        // thread that is still joinable terminates the program.
        canceller.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), pv::cancelled_error());
    }
}

TEST(VisionSaliency, RegionsOfAnObjectAndNoneOfAFlatPicture) {
    pt::Picture flat{100, 80, std::vector<std::uint8_t>(100 * 80 * 4, 200)};
    pv::SaliencyRequest none;
    ASSERT_TRUE(none.perform(picture_image(flat)));
    // Nothing salient is reported as one observation with an empty list, not as missing results or
    // a missing list.
    ASSERT_EQ(none.results->size(), 1u);
    ASSERT_TRUE(none.results->front().salient_objects);
    EXPECT_TRUE(none.results->front().salient_objects->empty());

    // One dark square in the upper right of a grey field.
    pt::Picture spot = flat;
    // The square covers columns 70 to 85 and rows 10 to 25, so its centre is (78, 18) in pixels:
    // 0.78 across and 1 - 18 / 80 = 0.775 up. The memset writes three bytes of each pixel and
    // leaves alpha alone.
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
    // Each point is divided by the count as it is added, so the list must not be empty; the size
    // checks above ensure six points.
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
    // Eye points are fractions of the face box, not of the picture, so they lie within 0 to 1
    // wherever the face is.
    for (auto p : f.left_eye) {
        EXPECT_GE(p.x, 0); EXPECT_LE(p.x, 1); EXPECT_GE(p.y, 0); EXPECT_LE(p.y, 1);
    }

    // The request must hand on the box and eye points of detect_faces unchanged, which is why they
    // are compared exactly and without a tolerance.
    pv::FaceLandmarksRequest request;
    ASSERT_TRUE(request.perform(image));
    ASSERT_EQ(request.results->size(), 1u);
    const auto& o = request.results->front();
    EXPECT_EQ(o.bounding_box, f.bounds);
    ASSERT_TRUE(o.landmarks);
    EXPECT_EQ(o.landmarks->left_eye, f.left_eye);
    // Values this request does not provide stay unset instead of being zero, so a reader must test
    // them before use.
    EXPECT_FALSE(o.landmarks->left_pupil);
    EXPECT_FALSE(o.yaw);
    EXPECT_FALSE(o.roll);

    // A picture without a face is a success with an empty list, not an error.
    pt::Picture empty = pt::scene(300, 200, 4);
    auto none = pv::detect_faces(picture_image(empty));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(VisionFaces, ModelsLoadedForAPictureGoWithTheLastHold) {
    const auto bytes = pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg");
    // a picture of its own each time, so no remembered detection answers
    auto faces_in = [&] {
        auto faces = pv::detect_faces(decoded(bytes));
        // 99 stands for a failed detection, so that it cannot be mistaken for a picture with no
        // faces or with one.
        return faces ? faces->size() : std::size_t{99};
    };
    EXPECT_EQ(faces_in(), 1u);
    {
        // Holds nest: the inner one ends first and the models must outlive it, going when the
        // outer one is destroyed.
        const pv::FaceModelHold scan;
        EXPECT_EQ(faces_in(), 1u);
        {
            const pv::FaceModelHold other;
            EXPECT_EQ(faces_in(), 1u);
        }
        EXPECT_TRUE(pv::face_models_loaded()) << "released while a hold remained";
        // a detector borrowed on another thread goes back to the models
        std::thread([&] { EXPECT_EQ(faces_in(), 1u); }).join();
        // The other thread has ended by now, and its end must not take the models along while this
        // scope still holds them.
        EXPECT_TRUE(pv::face_models_loaded());
    }
    // Checked after the scope closes, as the destructor of the last hold does the release. A
    // detector kept back by the joined thread would show here.
    EXPECT_FALSE(pv::face_models_loaded());
    // and they load again for the next run, and go with it
    {
        const pv::FaceModelHold next;
        EXPECT_EQ(faces_in(), 1u);
        EXPECT_TRUE(pv::face_models_loaded());
    }
    EXPECT_FALSE(pv::face_models_loaded());
}

TEST(VisionTextRectangles, EachPrintedLineAndNothingElse) {
    std::vector<pt::PixelBox> lines;
    const int w = 600, h = 780;
    auto page = pt::printed_page(w, h, &lines);
    // Guards the loop below, which would check nothing if the page came back without lines.
    ASSERT_GE(lines.size(), 8u);
    auto request = pv::linux_requests().text_rectangles();
    ASSERT_TRUE(request->perform(picture_image(page)));
    ASSERT_TRUE(request->results);
    const auto& regions = *request->results;
    ASSERT_FALSE(regions.empty());
    // Each printed line is covered, edge to edge, by the regions centred in
    // its band; the boxes are in fractions with the origin at the lower left.
    std::vector<bool> used(regions.size(), false);
    for (const auto& line : lines) {
        // A line at y = 78 with height 12 on this page of 780 spans from 1 - 90 / 780 = 0.885 up
        // to 0.9, so top is the larger number.
        double top = 1.0 - double(line.y) / h, bottom = 1.0 - double(line.y + line.height) / h;
        // The starting values lie outside 0 to 1 on the wrong sides, so the first region replaces
        // them all. With no region, left stays 2 and right -1, and the ASSERT_LE after the loop
        // fails.
        double left = 2.0, right = -1.0, low = 2.0, high = -1.0;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const auto& b = regions[i].bounding_box;
            double cy = b.y + b.height / 2;
            // Regions are assigned by their centre, so one that merely overlaps a neighbouring
            // band is not counted there, and a line split into several regions is judged by their
            // joint extent.
            if (cy < bottom || cy > top) continue;
            used[i] = true;
            left = std::min(left, b.x);
            right = std::max(right, b.x + b.width);
            low = std::min(low, b.y);
            high = std::max(high, b.y + b.height);
        }
        ASSERT_LE(left, right) << "no region on the line at " << line.y;
        // On this page 0.02 of the width is 12 pixels, and the 0.015 used for the height is just
        // under 12.
        EXPECT_NEAR(left, double(line.x) / w, 0.02);
        EXPECT_NEAR(right, double(line.x + line.width) / w, 0.02);
        EXPECT_NEAR(low, bottom, 0.015);
        EXPECT_NEAR(high, top, 0.015);
    }
    // The loop above looks at regions from the side of the lines, so a stray region between lines
    // or in the margin would pass it; the unused marks catch those.
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0) << "a region off every line";
    for (const auto& r : regions) expect_inside_picture(r.bounding_box);
    // Top to bottom.
    EXPECT_GT(regions.front().bounding_box.y, regions.back().bounding_box.y);

    struct Case {
        const char* name;
        pt::Picture picture;
    };
    const Case none[] = {
        {"flat", pt::Picture{200, 150, std::vector<std::uint8_t>(200 * 150 * 4, 230)}},
        {"shapes", pt::scene(480, 360, 5)},
        {"table", pt::sheets_on_table(480, 360, {})},
    };
    for (const auto& c : none) {
        auto r = pv::linux_requests().text_rectangles();
        ASSERT_TRUE(r->perform(picture_image(c.picture))) << c.name;
        ASSERT_TRUE(r->results) << c.name;
        EXPECT_TRUE(r->results->empty()) << c.name << ": " << r->results->size();
    }
}

TEST(VisionDocumentSegmentation, LargestSheetOnATable) {
    const int w = 640, h = 480;
    // Corners are in pixels from the top left. They reach from x 200 to 620 and y 60 to 440, so
    // the expected box starts at 200 / 640 = 0.3125 and 1 - 440 / 480 = 0.083 and measures 0.656
    // by 0.792.
    const pt::Quad big{{{230, 60}, {590, 100}, {620, 440}, {200, 410}}};
    const pt::Quad small{{{15, 40}, {150, 55}, {140, 230}, {25, 220}}};
    struct Case {
        const char* name;
        pt::Picture picture;
        std::optional<pv::Box> expected;
    };
    // The box of the quad's corners, origin at the lower left.
    const pv::Box big_box{200.0 / w, 1.0 - 440.0 / h, 420.0 / w, 380.0 / h};
    // The case with two sheets passes the small one first, so being first in the list cannot be
    // what wins. A page that fills the frame has no surrounding table to stand out from and is
    // expected to give no result.
    const Case cases[] = {
        {"one sheet in perspective", pt::sheets_on_table(w, h, {big}), big_box},
        {"the larger of two", pt::sheets_on_table(w, h, {small, big}), big_box},
        {"the small one alone", pt::sheets_on_table(w, h, {small}),
         pv::Box{15.0 / w, 1.0 - 230.0 / h, 135.0 / w, 190.0 / h}},
        {"the table alone", pt::sheets_on_table(w, h, {}), std::nullopt},
        {"a page filling the frame", pt::printed_page(w, h), std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = pv::linux_requests().document_segmentation();
        ASSERT_TRUE(request->perform(picture_image(c.picture))) << c.name;
        ASSERT_TRUE(request->results) << c.name;
        // No expected box means that perform succeeds and results are present but empty.
        if (!c.expected) {
            EXPECT_TRUE(request->results->empty()) << c.name;
            continue;
        }
        ASSERT_EQ(request->results->size(), 1u) << c.name;
        const auto& b = request->results->front().bounding_box;
        EXPECT_NEAR(b.x, c.expected->x, 0.015) << c.name;
        EXPECT_NEAR(b.y, c.expected->y, 0.015) << c.name;
        // The sizes get a wider margin than the positions, because an error at either of two
        // opposite edges changes them.
        EXPECT_NEAR(b.width, c.expected->width, 0.02) << c.name;
        EXPECT_NEAR(b.height, c.expected->height, 0.02) << c.name;
    }
}

TEST(VisionFaceQuality, SharpFaceAboveBlurredAndDarkOnes) {
    auto sharp = decoded(pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg"));
    auto dark_picture = picture_of(sharp);
    // Steps over whole RGBA pixels and leaves alpha alone; dividing by 8 takes a level of 255 down
    // to 31.
    for (std::size_t i = 0; i < dark_picture.rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c) dark_picture.rgba[i + c] = std::uint8_t(dark_picture.rgba[i + c] / 8);

    auto quality_of = [](const pv::Image& image) -> std::optional<pv::FaceObservation> {
        auto quality = pv::linux_requests().face_capture_quality();
        EXPECT_TRUE(quality->perform(image));
        // Anything but exactly one face gives nullopt, which the ASSERT_TRUE on all three pictures
        // turns into a failure before a value is read.
        if (!quality->results || quality->results->size() != 1) return std::nullopt;
        // The same face, box for box, as the landmark request finds, so the
        // analyser can match the two.
        auto landmarks = pv::linux_requests().face_landmarks();
        EXPECT_TRUE(landmarks->perform(image));
        EXPECT_TRUE(landmarks->results && landmarks->results->size() == 1);
        if (landmarks->results && !landmarks->results->empty()) {
            EXPECT_EQ(landmarks->results->front().bounding_box, quality->results->front().bounding_box);
        }
        EXPECT_FALSE(quality->results->front().landmarks);
        return quality->results->front();
    };
    auto good = quality_of(sharp);
    auto soft = quality_of(picture_image(pt::blurred(picture_of(sharp), 2.0)));
    auto dark = quality_of(picture_image(dark_picture));
    ASSERT_TRUE(good && soft && dark);
    ASSERT_TRUE(good->capture_quality && soft->capture_quality && dark->capture_quality);
    EXPECT_GT(good->bounding_box.y, 0.4);  // upper half, origin at the lower left
    EXPECT_GE(*good->capture_quality, 0.5f);
    EXPECT_LE(*good->capture_quality, 1.0f);
    // Below the engine's line for a lower capture quality, 0.3.
    EXPECT_LT(*soft->capture_quality, 0.3f);
    EXPECT_GE(*soft->capture_quality, 0.0f);
    // The dark face is judged against the sharp one and not against a fixed line: if the sharp
    // face scores 0.7, the dark one must stay below 0.5.
    EXPECT_LT(*dark->capture_quality, *good->capture_quality - 0.2f);

    auto none = pv::linux_requests().face_capture_quality();
    ASSERT_TRUE(none->perform(picture_image(pt::scene(300, 200, 4))));
    ASSERT_TRUE(none->results);
    EXPECT_TRUE(none->results->empty());
}

TEST(VisionFaceQuality, PoseFallsAsTheHeadTurnsOrTilts) {
    // A frontal, level face: jaw ends (0, 16) at 10 and 90, nose tip (30)
    // midway, outer eye corners (36, 45) level.
    auto face = [](double nose_x, double tilt) {
        // Points without a role in the pose sit at (50, 50), the centre of the rotation below, so
        // tilting does not move them.
        std::vector<pv::PointD> shape(68, pv::PointD{50, 50});
        shape[0] = {10, 50};
        shape[16] = {90, 50};
        // Only the nose moves sideways when the head turns; the jaw ends stay 40 either side of
        // 50.
        shape[30] = {nose_x, 60};
        shape[36] = {25, 40};
        shape[45] = {75, 40};
        for (auto& p : shape)
            p = {50 + (p.x - 50) * std::cos(tilt) - (p.y - 50) * std::sin(tilt),
                 50 + (p.x - 50) * std::sin(tilt) + (p.y - 50) * std::cos(tilt)};
        return shape;
    };
    const double pi = std::acos(-1.0);
    struct Case {
        const char* name;
        std::vector<pv::PointD> shape;
        double expected;
    };
    // The expected values fit two simple falls. A nose at 70 is 20 off the middle out of 40, which
    // leaves 0.5, and at 95 it is past the jaw end, which leaves 0. A tilt follows its cosine: 0.5
    // at 60 degrees, and -1 when upside down, held at 0. An empty shape scores 1, so missing
    // landmarks cost nothing.
    const Case cases[] = {
        {"frontal", face(50, 0), 1.0},
        {"turned halfway", face(70, 0), 0.5},
        {"turned the other way", face(30, 0), 0.5},
        {"tilted by 60 degrees", face(50, pi / 3), 0.5},
        {"profile", face(95, 0), 0.0},
        {"upside down", face(50, pi), 0.0},
        {"no landmarks", {}, 1.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(pv::pose_score(c.shape), c.expected, 1e-9) << c.name;
}
