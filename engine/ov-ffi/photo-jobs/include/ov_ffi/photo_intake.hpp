#pragma once
// The photo job intake: the frame of a photo job (begin or reopen, paused
// jobs, invalidation), the metadata and observation of each asset, and the
// streams of its original resources whose digests prove exact copies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_store {
struct AnalysisKey;
}

namespace ov_ffi::runtime {

inline constexpr std::string_view kJobIsInactive = "Job is inactive";  // begin
inline constexpr std::string_view kJobInactive = "Job inactive";       // every other intake

// Creates and starts a photo job, or reopens a paused one, from empty staging.
Outcome<void> begin_photo_job(std::string_view job_id);
// The paused photo jobs, in creation order.
Outcome<std::vector<std::string>> paused_photo_jobs();
// Forgets the cached analysis, staging and open streams of one asset, or of
// everything for "*".
Outcome<void> invalidate(std::string_view target);

// Stages one asset's metadata; true when a cached analysis was reused.
Outcome<bool> submit_metadata_cached(std::string_view job_id, std::string_view asset_id, nlohmann::json metadata);
Outcome<void> submit_metadata(std::string_view job_id, std::string_view asset_id, nlohmann::json metadata);

// Enriches, caches and stages one asset's observation: RGBA pixels, rows top
// first, and the native signals.
Outcome<void> submit_observation(std::string_view job_id, std::string_view asset_id,
                                 std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t components, nlohmann::json signals);

// Original resource streams, hashed as they arrive.
Outcome<void> resource_begin(std::string_view job_id, std::string_view asset_id, std::string_view key,
                             std::int32_t resource_type);
Outcome<void> resource_chunk(std::string_view job_id, std::string_view asset_id, std::string_view key,
                             std::span<const std::uint8_t> chunk);
Outcome<void> resource_end(std::string_view job_id, std::string_view asset_id, std::string_view key);
Outcome<void> abort_resources(std::string_view job_id, std::string_view asset_id);
// Checks the streamed set against the staged manifest and writes the bundle digest.
Outcome<void> finish_resources(std::string_view job_id, std::string_view asset_id, std::uint32_t expected_count);

// Groups the job's staged members into its review inside one store
// transaction and completes the job; a pause or cancel meanwhile rolls the
// whole review back.
Outcome<void> finish_observations(std::string_view job_id);

namespace photo_cache {

// The photo job checkpoint payload; only the cache-hit count carries over.
nlohmann::json checkpoint(const std::optional<nlohmann::json>& previous, std::optional<std::string_view> last_asset,
                          std::uint64_t processed, std::uint32_t cache_hit_increment);
// A version field as text: a text or number of 1 to 1024 characters.
std::optional<std::string> version(const nlohmann::json& value);
// The analysis-cache key of an asset's record, completed from the signals.
std::optional<ov_store::AnalysisKey> key(std::string_view asset_id, const nlohmann::json& record,
                                         const nlohmann::json* signals);
// Whether a cached analysis may stand for a fresh one of this metadata.
bool cache_usable(const nlohmann::json& metadata, const nlohmann::json& cached);
// Both records describe the same unchanged regular file of a folder scan.
bool same_folder_identity(const nlohmann::json& first, const nlohmann::json& second);
// The member with the cached analysis laid over it.
nlohmann::json merge_analysis(nlohmann::json member, const nlohmann::json& cached);

}  // namespace photo_cache

}  // namespace ov_ffi::runtime
