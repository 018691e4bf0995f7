// How alike two photos are: the distance of their appearance signatures and
// of their Vision feature prints. Called many times per photo by the
// grouping, so none of them allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

// Bytes of an appearance signature: mean red, green and blue of 8 x 8 cells.
inline constexpr std::size_t kAppearanceBytes = 192;

// The mean absolute byte difference scaled to 0..1; no value unless both
// signatures have exactly kAppearanceBytes bytes.
std::optional<double> appearance_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Euclidean distance, summed in element order. IncompatibleFeaturePrint when
// revisions, element types or counts differ; InvalidFeaturePrint when either
// print's elements cannot be taken or the distance is not finite.
std::expected<double, PhotoError> feature_print_distance(const FeaturePrint& a, const FeaturePrint& b) noexcept;

// The feature-print distance of two envelopes from the same provider and
// envelope revision, both usable; no value for every reason they cannot be
// compared.
std::optional<double> evidence_feature_distance(const VisionEvidence<FeaturePrint>& a,
                                                const VisionEvidence<FeaturePrint>& b) noexcept;

}  // namespace ov_core::photo
