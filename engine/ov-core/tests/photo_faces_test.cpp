/*
 * Tests how face evidence becomes three optional results: face quality, framing review and likely
 * blink. Faces below the confidence bound are dropped first, and the rest feed the three results
 * independently, so a face unfit for the eye test can still raise a framing fault. The blink
 * result also needs the picture size, because eye contours are in box proportions and have to be
 * corrected to pixels. Cases start from one good face and change what they test, often sitting
 * exactly on a bound to fix whether it is inclusive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/photo_faces.hpp"

namespace {

using namespace ov_core::photo;
using Points = std::vector<Point>;

// A contour whose height over width is exactly `aspect` (x spans 0 to 1).
Points eye(double aspect) { return {{0, 0}, {1, 0}, {0.5, aspect}, {0.5, 0}}; }

// A confident, frontal face well inside the picture, 0.25 of its side: 80 px
// of a 320 px picture, square in pixels, with open eyes.
FaceEvidence face() {
    // Anything a test does not change keeps this face clear of a bound: confidence 0.9 against
    // 0.7, and an eye aspect of 0.3 against the blink limit of 0.14.
    FaceEvidence f;
    f.bounds = {0.25, 0.25, 0.25, 0.25};
    f.confidence = 0.9;
    f.yaw = 0.0;
    f.roll = 0.0;
    f.left_eye = eye(0.3);
    f.right_eye = eye(0.3);
    return f;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Without a confident face the result equals a default PhotoQuality, which differs from reporting
// that nothing is wrong.
TEST(InterpretFaces, NoConfidentFaceGivesNothing) {
    EXPECT_EQ(interpret_faces_with_size({}, 320, 320), PhotoQuality{});
    // This face has low quality, touches the border and has nearly shut eyes, so any result that
    // skipped the confidence filter would show.
    FaceEvidence low = face();
    low.confidence = 0.69;
    low.capture_quality = 0.1;
    low.bounds.x = 0.0;  // would be a framing fault, were it confident
    low.left_eye = low.right_eye = eye(0.01);
    EXPECT_EQ(interpret_faces_with_size(std::vector{low, low}, 320, 320), PhotoQuality{});
    // Comparisons with NaN are false, so the filter must be phrased to keep such a face out.
    low.confidence = kNaN;
    EXPECT_EQ(interpret_faces_with_size(std::vector{low}, 320, 320), PhotoQuality{});

    low.confidence = 0.7;  // exactly the bound: confident
    const PhotoQuality q = interpret_faces_with_size(std::vector{low}, 320, 320);
    EXPECT_EQ(q.face_quality, 0.1);
    EXPECT_EQ(q.framing_review, true);
    EXPECT_EQ(q.likely_blink, true);
}

// The confident faces offer 0.9, 0.4, nothing and NaN. The minimum is 0.4, since NaN is ignored
// and the 0.1 belongs to a face below the confidence bound.
TEST(InterpretFaces, FaceQualityIsTheLowestConfidentCaptureQuality) {
    std::vector<FaceEvidence> faces(5, face());
    faces[0].capture_quality = 0.9;
    faces[1].capture_quality = 0.4;
    faces[2].capture_quality.reset();  // no value: does not lower it
    faces[3].capture_quality = kNaN;
    faces[4].capture_quality = 0.1;
    faces[4].confidence = 0.5;  // not confident
    EXPECT_EQ(interpret_faces_with_size(faces, 320, 320).face_quality, 0.4);
    // Just a missing value and a NaN are left among the confident faces, so there is no quality to
    // report.
    faces[0].capture_quality.reset();
    faces[1].capture_quality.reset();
    EXPECT_EQ(interpret_faces_with_size(faces, 320, 320).face_quality, std::nullopt);
}

// The blink result has three states: true, false, and empty when the eye test cannot be applied.
// The test needs a box at least 80 px wide, yaw strictly within 0.25, roll strictly within 0.2,
// and two usable eye contours.
TEST(InterpretFaces, EyeTestAndBlinkMeasure) {
    struct Case {
        const char* name;
        std::function<void(FaceEvidence&)> change;
        std::optional<bool> blink;
        // The defaults make the box 80 px wide, exactly at the size bound, so cases that leave
        // them out still reach the eye test.
        std::uint64_t width = 320, height = 320;
    };
    const auto closed = [](FaceEvidence& f) { f.left_eye = f.right_eye = eye(0.05); };
    // The size bound reads the width: 0.25 of 316 is 79 px and is refused although the box is 80
    // px high, while the 80 by 40 px box further down is tested. The measure is the mean eye
    // aspect times box height over width in pixels, and a blink means strictly below 0.14.
    const std::vector<Case> cases = {
        {"open eyes", [](FaceEvidence&) {}, false},
        {"closed eyes", closed, true},
        {"box of 80 px", closed, true, 320},
        {"box of 79 px", closed, std::nullopt, 316},
        {"no picture size", closed, std::nullopt, 0, 0},
        {"yaw just inside",
         [&](FaceEvidence& f) {
             closed(f);
             f.yaw = -0.2499;
         },
         true},
        {"yaw of 0.25",
         [&](FaceEvidence& f) {
             closed(f);
             f.yaw = 0.25;
         },
         std::nullopt},
        {"yaw of -0.25",
         [&](FaceEvidence& f) {
             closed(f);
             f.yaw = -0.25;
         },
         std::nullopt},
        {"roll of 0.2",
         [&](FaceEvidence& f) {
             closed(f);
             f.roll = 0.2;
         },
         std::nullopt},
        {"roll of -0.2",
         [&](FaceEvidence& f) {
             closed(f);
             f.roll = -0.2;
         },
         std::nullopt},
        {"no yaw",
         [&](FaceEvidence& f) {
             closed(f);
             // A missing angle is not taken as frontal; the face is left out of the eye test.
             f.yaw.reset();
         },
         std::nullopt},
        {"no roll",
         [&](FaceEvidence& f) {
             closed(f);
             f.roll.reset();
         },
         std::nullopt},
        {"NaN yaw",
         [&](FaceEvidence& f) {
             closed(f);
             f.yaw = kNaN;
         },
         std::nullopt},
        {"3-point eye",
         [&](FaceEvidence& f) {
             closed(f);
             // The three points left still span the same width and height, so the point count
             // alone is the reason for refusal.
             f.left_eye->pop_back();
         },
         std::nullopt},
        {"zero-width eye",
         [&](FaceEvidence& f) {
             closed(f);
             // Four copies of one point have no width, and dividing by it would give no usable
             // aspect.
             f.right_eye = Points(4, {0.5, 0.1});
         },
         std::nullopt},
        {"no right eye",
         [&](FaceEvidence& f) {
             closed(f);
             // One good eye is not enough, even though it is closed.
             f.right_eye.reset();
         },
         std::nullopt},
        {"NaN eye point",
         [&](FaceEvidence& f) {
             closed(f);
             (*f.left_eye)[1].y = kNaN;
         },
         std::nullopt},
        {"B exactly 0.14", [](FaceEvidence& f) { f.left_eye = f.right_eye = eye(0.14); }, false},
        {"B just below", [](FaceEvidence& f) { f.left_eye = f.right_eye = eye(0.1399); }, true},
        {"eyes averaged",
         [](FaceEvidence& f) {
             // The mean is (0.08 + 0.19) / 2 = 0.135, below 0.14, although the right eye alone
             // would count as open.
             f.left_eye = eye(0.08);
             f.right_eye = eye(0.19);
         },
         true},
        // Box height over width in pixels is 0.5 here, halving the eye aspect of 0.25.
        {"pixel proportions", [](FaceEvidence& f) { f.left_eye = f.right_eye = eye(0.25); }, true, 320, 160},
        {"tall box", [](FaceEvidence& f) { f.left_eye = f.right_eye = eye(0.1); }, false, 320, 640},
    };
    for (const Case& c : cases) {
        FaceEvidence f = face();
        c.change(f);
        const PhotoQuality q = interpret_faces_with_size(std::vector{f}, c.width, c.height);
        EXPECT_EQ(q.likely_blink, c.blink) << c.name;
        EXPECT_EQ(q.framing_review, false) << c.name;  // the eye test plays no part in framing
    }
}

// One closed face among those tested makes the photo a likely blink, in either order. A face that
// cannot be tested neither adds a blink nor blocks the answer from the others.
TEST(InterpretFaces, BlinkAcrossSeveralFaces) {
    FaceEvidence open = face(), closed = face(), skipped = face();
    closed.left_eye = closed.right_eye = eye(0.05);
    skipped.yaw.reset();
    // The eyes are nearly shut, so the results below would change if the missing yaw did not
    // exclude this face.
    skipped.left_eye = skipped.right_eye = eye(0.01);
    EXPECT_EQ(interpret_faces_with_size(std::vector{open, closed}, 320, 320).likely_blink, true);
    EXPECT_EQ(interpret_faces_with_size(std::vector{closed, open}, 320, 320).likely_blink, true);
    EXPECT_EQ(interpret_faces_with_size(std::vector{open, skipped}, 320, 320).likely_blink, false);
    const PhotoQuality none = interpret_faces_with_size(std::vector{skipped, skipped}, 320, 320);
    EXPECT_EQ(none.likely_blink, std::nullopt);
    EXPECT_EQ(none.framing_review, false);
}

// A face needs review when its box starts before 0.02 or ends beyond 0.98 on either axis. Both
// bounds themselves are still fine: 0.02 + 0.96 = 0.98 passes, while 0.5 + 0.49 = 0.99 does not.
TEST(InterpretFaces, FramingWithinTwoPercentOfABorder) {
    struct Case {
        Rect bounds;
        bool framing;
    };
    const std::vector<Case> cases = {
        {{0.02, 0.3, 0.96, 0.2}, false},                                   // right edge exactly 0.98
        {{0.019, 0.3, 0.2, 0.2}, true},  {{0.3, 0.02, 0.2, 0.96}, false},  // top edge exactly 0.98
        {{0.3, 0.019, 0.2, 0.2}, true},  {{0.5, 0.3, 0.49, 0.2}, true},   {{0.3, 0.5, 0.2, 0.49}, true},
    };
    for (const Case& c : cases) {
        FaceEvidence f = face();
        f.bounds = c.bounds;
        f.yaw.reset();  // framing does not need the eye test
        // A picture size of 0 by 0 rules out the eye test, yet framing is still decided, because
        // it works on the normalised box.
        EXPECT_EQ(interpret_faces_with_size(std::vector{f}, 0, 0).framing_review, c.framing)
            << c.bounds.x << "," << c.bounds.y << "," << c.bounds.width << "," << c.bounds.height;
    }
    // A single face at the border is enough, even next to a well-placed one.
    FaceEvidence edge = face(), inner = face();
    edge.bounds.x = 0.0;
    EXPECT_EQ(interpret_faces_with_size(std::vector{inner, edge}, 320, 320).framing_review, true);
}

// Without a size the pixel proportions are unknown, so blink stays empty even for a full-picture
// face with shut eyes. The other two results must equal those of the sized call.
TEST(InterpretFaces, WithoutSizeNeverSetsBlink) {
    FaceEvidence closed = face(), open = face();
    closed.left_eye = closed.right_eye = eye(0.01);
    closed.capture_quality = 0.6;
    closed.bounds = {0.0, 0.0, 1.0, 1.0};
    for (const auto& faces : {std::vector{closed}, std::vector{open, closed}, std::vector<FaceEvidence>{}}) {
        const PhotoQuality q = interpret_faces(faces);
        EXPECT_EQ(q.likely_blink, std::nullopt);
        EXPECT_EQ(q.face_quality, interpret_faces_with_size(faces, 320, 320).face_quality);
        EXPECT_EQ(q.framing_review, interpret_faces_with_size(faces, 320, 320).framing_review);
    }
}

// The aspect is the y extent over the x extent of the contour. Fewer than four points, a
// non-finite coordinate or zero width give no value, whereas zero height is a valid 0.
TEST(EyeAspect, HeightOverWidthOfFourOrMoreFinitePoints) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The extremes come from different points: x runs from 0.1 to 0.9 and y from 0.3 to 0.5, so
    // the order of the points does not matter.
    EXPECT_EQ(eye_aspect(Points{{0.1, 0.4}, {0.5, 0.3}, {0.3, 0.5}, {0.9, 0.4}}), 0.2 / (0.9 - 0.1));
    EXPECT_EQ(eye_aspect(eye(0.5)), 0.5);
    EXPECT_EQ(eye_aspect(Points{{0, 0}, {1, 0}, {0.5, 0.2}}), std::nullopt);
    EXPECT_EQ(eye_aspect(Points{}), std::nullopt);
    EXPECT_EQ(eye_aspect(Points(5, {0.3, 0.1})), std::nullopt);
    EXPECT_EQ(eye_aspect(Points{{0, 0}, {1, 0}, {0.5, kInf}, {0.5, 0}}), std::nullopt);
    EXPECT_EQ(eye_aspect(Points{{kNaN, 0}, {1, 0}, {0.5, 0.1}, {0.5, 0}}), std::nullopt);
    // Flat contour: width but no height.
    EXPECT_EQ(eye_aspect(Points{{0, 0.5}, {1, 0.5}, {0.2, 0.5}, {0.7, 0.5}}), 0.0);
}

}  // namespace
