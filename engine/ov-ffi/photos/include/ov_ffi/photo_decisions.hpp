// What the photo review shows of each photo and each group: the member record
// (protection, missing evidence, reasons), the ranked group finding, and the
// engine's own measurements added to a submitted observation.
//
// Pure functions: no state, no store, no failure. Irregular input is absorbed
// field by field (a key of the wrong type reads as absent).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov_ffi::photo_decisions {

// The source record with "id", "assetId", "favorite", "protected",
// "thumbnailPath", "bytesKnown", "unavailableEvidence" and "reasons" set.
// A missing capture time or appearance is listed once, even when the source
// already lists it (records are compacted again on every pass).
nlohmann::json member(std::string_view asset_id, const nlohmann::json& source);

// The photo review group finding: members ranked (favourites, then scored by
// score, then unscored; stable), each with "diversity", "suggestedKeep" and
// "suggestedRemove"; byte totals saturate. Removals are suggested only when
// `suggest` is set. Answers the id with the finding.
std::pair<std::string, nlohmann::json> group(std::string id, std::string_view category, std::string title,
                                             std::vector<nlohmann::json> members, std::string_view reason,
                                             bool suggest);

// The staged metadata record with the engine's measurements: "appearance"
// (when the picture analyses), "signals", "quality", "score", "sharpness",
// "exposure", "unavailableEvidence" and "utilityReviewEnabled" false.
// `pixels` are RGBA rows top first.
nlohmann::json enrich_observation(nlohmann::json record, std::span<const std::uint8_t> pixels, std::uint32_t width,
                                  std::uint32_t height, const nlohmann::json& signals);

}  // namespace ov_ffi::photo_decisions
