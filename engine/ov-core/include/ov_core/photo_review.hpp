// Whether a photo that Vision marked as a utility image (a screenshot, a
// receipt) may be offered for review: only under a calibration that shows the
// marking precise enough for the very classifier in use.
#pragma once

#include <cstdint>
#include <string>

#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

// The figures of an accepted utility evaluation; only the utility gate builds
// one, with both flags set.
struct UtilityCalibration {
    std::string provider;
    std::string threshold_version;
    std::uint64_t evaluation_count = 0;
    std::uint64_t true_positives = 0;
    std::uint64_t false_positives = 0;
    std::uint64_t false_negatives = 0;  // carried, not used here
    std::uint32_t utility_api_revision = 0;
    bool record_accepted = false;
    bool gate_passed = false;

    // Usable, and its precision TP / (TP + FP) reaches `target` (in 0..1).
    bool passes(double target) const;

    friend bool operator==(const UtilityCalibration&, const UtilityCalibration&) = default;
};

// The evidence must mark a utility photo; unless `waived`, a calibration must
// also be given, match the evidence's provider and revision, and pass 0.95.
bool utility_review_visible(const VisionEvidence<bool>& evidence, const UtilityCalibration* calibration, bool waived);

}  // namespace ov_core::photo
