/*
 * Checks three decisions about a photo: its selection score, whether a utility calibration passes
 * a target precision, and whether a utility mark is shown. Each test runs a table of named cases,
 * where small lambdas change a few fields of a common starting value. The last decision builds on
 * the second: a mark needs a matching calibration that passes at 0.95, unless that check is
 * waived. Many cases sit exactly on a limit, so they show which comparisons include it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/photo_review.hpp"

namespace {

using namespace ov_core::photo;

constexpr double kReviewNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kReviewInf = std::numeric_limits<double>::infinity();

// The dark fraction is fixed at 0, as the score does not depend on it; the one case about it
// builds its Exposure by hand.
Exposure lit(double mean, double bright = 0) { return {mean, 0, bright}; }

// The expected values follow from sharpness / 0.08 held to 0 to 1, and face quality held to the
// same range. With both present the score is 0.3 of the first plus 0.7 of the second. Then a blink
// takes off 0.25, framing 0.05 and bad exposure 0.1, and the result does not go below 0.
TEST(SelectionScore, EdgeCases) {
    struct Case {
        const char* name;
        PhotoQuality q;
        std::optional<double> score;
    };
    PhotoQuality base;
    // Starts from a default PhotoQuality each time, so a case holds just the signals it sets.
    const auto with = [](auto change) {
        PhotoQuality q;
        change(q);
        return q;
    };
    const std::vector<Case> cases = {
        {"nothing", base, std::nullopt},
        {"exposure and blink alone", with([](auto& q) {
             // These only lower a score. With neither sharpness nor face quality there is nothing
             // to lower, so there is no score rather than 0.
             q.exposure = lit(0.01);
             q.likely_blink = true;
         }),
         std::nullopt},
        {"non-finite signals", with([](auto& q) {
             // Infinity is dropped like NaN, not clamped to 1.
             q.sharpness = kReviewNaN;
             q.face_quality = kReviewInf;
         }),
         std::nullopt},
        {"sharpness 0.04", with([](auto& q) { q.sharpness = 0.04; }), 0.5},
        {"sharpness 0.2", with([](auto& q) { q.sharpness = 0.2; }), 1.0},
        {"negative sharpness", with([](auto& q) { q.sharpness = -1.0; }), 0.0},
        {"subject over whole", with([](auto& q) {
             // The subject's value replaces that of the whole picture: 0.06 / 0.08 = 0.75.
             q.sharpness = 0.02;
             q.subject_sharpness = 0.06;
         }),
         0.75},
        {"lower subject still wins", with([](auto& q) {
             q.sharpness = 0.06;
             q.subject_sharpness = 0.02;
         }),
         0.25},
        {"NaN subject, no fallback", with([](auto& q) {
             // A NaN subject still takes the place of the whole picture's 0.06 and is then
             // dropped, so no score is left.
             q.sharpness = 0.06;
             q.subject_sharpness = kReviewNaN;
         }),
         std::nullopt},
        {"face 0.9", with([](auto& q) { q.face_quality = 0.9; }), 0.9},
        {"face 0.9 blinking", with([](auto& q) {
             q.face_quality = 0.9;
             q.likely_blink = true;
         }),
         0.65},
        {"face 0.9 framing", with([](auto& q) {
             q.face_quality = 0.9;
             q.framing_review = true;
         }),
         0.85},
        {"flags false", with([](auto& q) {
             q.face_quality = 0.9;
             q.likely_blink = q.framing_review = false;
         }),
         0.9},
        {"face clamped before weighting", with([](auto& q) {
             // 0.3 * 0.5 + 0.7 * 1 = 0.85. Weighting the raw 1.5 would give 0.15 + 1.05 = 1.2,
             // which shows that the clamp comes first.
             q.sharpness = 0.04;
             q.face_quality = 1.5;
         }),
         0.85},
        {"weighted", with([](auto& q) {
             // 0.3 * 1 + 0.7 * 0.5 = 0.65, with 0.08 as the sharpness that just reaches full
             // marks.
             q.sharpness = 0.08;
             q.face_quality = 0.5;
         }),
         0.65},
        {"face -0.2", with([](auto& q) { q.face_quality = -0.2; }), 0.0},
        {"mean 0.039", with([](auto& q) {
             q.face_quality = 0.5;
             q.exposure = lit(0.039);
         }),
         0.4},
        {"mean exactly 0.04", with([](auto& q) {
             // The limit is strict: a mean of 0.04 costs nothing, while 0.039 above costs 0.1.
             q.face_quality = 0.5;
             q.exposure = lit(0.04);
         }),
         0.5},
        {"bright exactly 0.8", with([](auto& q) {
             q.face_quality = 0.5;
             q.exposure = lit(0.5, 0.8);
         }),
         0.5},
        {"bright 0.81", with([](auto& q) {
             q.face_quality = 0.5;
             q.exposure = lit(0.5, 0.81);
         }),
         0.4},
        {"dark and bright once", with([](auto& q) {
             // Both limits are crossed but 0.1 is taken off once, giving 0.4 and not 0.3.
             q.face_quality = 0.5;
             q.exposure = lit(0.01, 0.9);
         }),
         0.4},
        {"dark fraction plays no part", with([](auto& q) {
             q.face_quality = 0.5;
             q.exposure = Exposure{0.5, 1.0, 0};
         }),
         0.5},
        {"subject exposure decides", with([](auto& q) {
             // The subject's exposure is used instead of the whole picture's, so the dark 0.01
             // does not count.
             q.face_quality = 0.5;
             q.exposure = lit(0.01);
             q.subject_exposure = lit(0.5);
         }),
         0.5},
        {"dark subject exposure", with([](auto& q) {
             q.face_quality = 0.5;
             q.exposure = lit(0.5);
             q.subject_exposure = lit(0.01);
         }),
         0.4},
        {"floor at 0", with([](auto& q) {
             // 0.3 - 0.25 - 0.05 - 0.1 would be -0.1.
             q.face_quality = 0.3;
             q.likely_blink = q.framing_review = true;
             q.exposure = lit(0.01);
         }),
         0.0},
    };
    for (const Case& c : cases) {
        const auto got = c.q.selection_score();
        // Presence must agree before either value is read, since an empty optional must not be
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.score.has_value()) << c.name;
        if (c.score) {
            EXPECT_DOUBLE_EQ(*got, *c.score) << c.name;
        }
    }
}

UtilityCalibration calibration(std::uint64_t tp, std::uint64_t fp) {
    return {"apple_vision", "utility-review-v1", 100, tp, fp, 3, 1, true, true};
}

// Precision is tp / (tp + fp) and the target is inclusive: 19 / 20 is 0.95 and passes, 18 / 19 is
// about 0.947 and fails. A target outside 0 to 1 fails even where the comparison would hold, as
// with 0 against -0.1.
TEST(UtilityCalibration, PassesOnlyWhenUsableAndPreciseEnough) {
    struct Case {
        const char* name;
        UtilityCalibration c;
        double target;
        bool passes;
    };
    // Starts from the 19/1 calibration, which passes at 0.95, so a refusal comes from the one
    // field changed.
    const auto with = [](auto change) {
        UtilityCalibration c = calibration(19, 1);
        change(c);
        return c;
    };
    // kMax + 1 wraps to 0 in 64 bits, so that sum must be refused, whereas kMax + 0 still fits and
    // gives a precision of 1.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"19/1 is exactly 0.95", calibration(19, 1), 0.95, true},
        {"18/1", calibration(18, 1), 0.95, false},
        {"0/0", calibration(0, 0), 0.95, false},
        {"0/0 at target 0", calibration(0, 0), 0.0, false},
        {"target 1.5", calibration(100, 0), 1.5, false},
        {"target 1 with no false positive", calibration(100, 0), 1.0, true},
        {"NaN target", calibration(100, 0), kReviewNaN, false},
        {"negative target", calibration(0, 5), -0.1, false},
        {"sum overflows", calibration(kMax, 1), 0.5, false},
        {"largest sum", calibration(kMax, 0), 1.0, true},
        {"no evaluation", with([](auto& c) { c.evaluation_count = 0; }), 0.95, false},
        {"no threshold version", with([](auto& c) { c.threshold_version.clear(); }), 0.95, false},
        {"record not accepted", with([](auto& c) { c.record_accepted = false; }), 0.95, false},
        {"gate not passed", with([](auto& c) { c.gate_passed = false; }), 0.95, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.c.passes(c.target), c.passes) << c.name;
}

TEST(UtilityReviewVisible, NeedsTheMarkAndAMatchingPassingCalibration) {
    // Shares its provider and revision with the calibration helper, so the unchanged pair is
    // visible.
    const VisionEvidence<bool> marked{"apple_vision", 1, EvidenceStatus::available, true, std::nullopt};
    const UtilityCalibration good = calibration(19, 1);
    struct Case {
        const char* name;
        VisionEvidence<bool> evidence;
        std::optional<UtilityCalibration> calibration;
        bool waived;
        bool visible;
    };
    const auto evidence = [&](auto change) {
        VisionEvidence<bool> e = marked;
        change(e);
        return e;
    };
    const auto calib = [&](auto change) {
        UtilityCalibration c = good;
        change(c);
        return c;
    };
    // The value stays true here, so the status alone hides the mark, even when the calibration is
    // waived.
    const auto unavailable = evidence([](auto& e) { e.status = EvidenceStatus::unavailable; });
    const auto not_utility = evidence([](auto& e) { e.value = false; });
    // This case and the false value run with the waiver on and a good calibration, so nothing but
    // the missing mark can hide them.
    const auto no_value = evidence([](auto& e) { e.value.reset(); });
    // The waiver lifts just the calibration check, including for one that fails. Without it the
    // provider must match exactly, case included, and the evidence must carry the same revision as
    // the calibration.
    const std::vector<Case> cases = {
        {"marked and calibrated", marked, good, false, true},
        {"unavailable", unavailable, good, false, false},
        {"unavailable, waived", unavailable, std::nullopt, true, false},
        {"value false", not_utility, good, true, false},
        {"no value", no_value, good, true, false},
        {"waived without calibration", marked, std::nullopt, true, true},
        {"waived with a failing calibration", marked, calibration(1, 1), true, true},
        {"no calibration", marked, std::nullopt, false, false},
        {"provider in other case", marked, calib([](auto& c) { c.provider = "Apple_Vision"; }), false, false},
        {"no evidence revision", evidence([](auto& e) { e.revision.reset(); }), good, false, false},
        {"other revision", evidence([](auto& e) { e.revision = 2; }), good, false, false},
        {"precision below 0.95", marked, calibration(18, 1), false, false},
    };
    // The calibration is passed as a pointer into the case, or as null when there is none; the
    // table outlives the call.
    for (const Case& c : cases)
        EXPECT_EQ(utility_review_visible(c.evidence, c.calibration ? &*c.calibration : nullptr, c.waived), c.visible)
            << c.name;
}

}  // namespace
