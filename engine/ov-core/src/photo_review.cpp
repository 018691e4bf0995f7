/*
 * Scores a photo from 0 to 1 and decides whether a utility finding may be shown. The score blends
 * sharpness with face quality, subtracts penalties for blink, framing and exposure, and is absent
 * when neither measure is usable. A utility finding needs available, true evidence, then either a
 * waiver or a calibration of the same provider and revision that reaches the required precision.
 */
#include "ov_core/photo_review.hpp"

#include <cmath>

namespace ov_core::photo {
namespace {

constexpr double kFullSharpness = 0.08;
constexpr double kRequiredPrecision = 0.95;

double clamp01(double x) { return x < 0 ? 0 : x > 1 ? 1 : x; }

}  // namespace

std::optional<double> PhotoQuality::selection_score() const {
    // A present subject sharpness decides, even when it is not finite.
    const std::optional<double>& sharp = subject_sharpness ? subject_sharpness : sharpness;
    std::optional<double> s, f;
    // A sharpness of 0.04 becomes 0.04 / 0.08 = 0.5; from 0.08 upward it stays at 1.
    if (sharp && std::isfinite(*sharp)) s = clamp01(*sharp / kFullSharpness);
    if (face_quality && std::isfinite(*face_quality)) f = clamp01(*face_quality);

    double score;
    if (s && f)
        score = *s * 0.3 + *f * 0.7;
    else if (s)
        score = *s;
    else if (f)
        score = *f;
    else
        return std::nullopt;

    if (likely_blink.value_or(false)) score += -0.25;
    if (framing_review.value_or(false)) score += -0.05;
    const std::optional<Exposure>& e = subject_exposure ? subject_exposure : exposure;
    if (e && (e->mean < 0.04 || e->bright_fraction > 0.8)) score += -0.1;
    return clamp01(score);
}

bool UtilityCalibration::passes(double target) const {
    if (!gate_passed || !record_accepted) return false;
    if (evaluation_count == 0 || threshold_version.empty()) return false;
    // Written as a negation so that a NaN target, for which both comparisons are false, is refused
    // too.
    if (!(target >= 0 && target <= 1)) return false;
    std::uint64_t marked = 0;
    if (__builtin_add_overflow(true_positives, false_positives, &marked) || marked == 0) return false;
    // 19 true and 1 false positives give 19 / 20 = 0.95, which just meets a target of 0.95.
    return static_cast<double>(true_positives) /
               (static_cast<double>(true_positives) + static_cast<double>(false_positives)) >=
           target;
}

bool utility_review_visible(const VisionEvidence<bool>& evidence, const UtilityCalibration* calibration, bool waived) {
    if (evidence.status != EvidenceStatus::available || evidence.value != true) return false;
    if (waived) return true;
    return calibration && calibration->provider == evidence.provider &&
           evidence.revision == calibration->utility_api_revision && calibration->passes(kRequiredPrecision);
}

}  // namespace ov_core::photo
