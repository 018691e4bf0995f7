// One photo as the similarity work sees it: who it is, when it was taken, its
// Vision feature print and its appearance signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

struct SimilarityPhoto {
    std::string asset_id;
    std::optional<double> capture_time;  // seconds
    VisionEvidence<FeaturePrint> feature;
    std::optional<std::vector<std::uint8_t>> appearance;

    friend bool operator==(const SimilarityPhoto&, const SimilarityPhoto&) = default;
};

}  // namespace ov_core::photo
