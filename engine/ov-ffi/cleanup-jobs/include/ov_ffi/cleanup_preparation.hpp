#pragma once
// The engine operations that turn a user's confirmed choices into a stored
// cleanup plan: files and owning-tool caches of a scan, or reviewed folder
// photos. Each holds the engine lock from its first look at engine state to
// its answer: the plan as compact JSON, or one sentence.

#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

inline constexpr std::string_view kScanAuthorityUnavailable = "Scan authority unavailable; prepare a new scan";

// `selection_ids_json` is a JSON array of finding ids of the scan. Owning-tool
// executables must still resolve among `candidates`.
Outcome<std::string> prepare_cleanup_json(
    std::string_view scan_job_id, std::string_view selection_ids_json, bool confirmed,
    const policy_environment::ToolCandidates& candidates = policy_environment::default_tool_candidates());
// The same preparation under its second name: new jobs at every call.
Outcome<std::string> validate_cleanup_json(
    std::string_view scan_job_id, std::string_view selection_ids_json, bool confirmed,
    const policy_environment::ToolCandidates& candidates = policy_environment::default_tool_candidates());

// The photo review's own check of a folder photo selection, with each
// group's proof written as the plan holds it.
const cleanup::ReviewedGroupsFn& default_reviewed_groups();

// `selected_asset_ids_json` is a JSON array of asset ids (finding ids of the
// folder scan); confirmation and repeats are the plan builder's to refuse,
// after the observation has been spent. `reviewed_groups` ties the selection
// to the completed photo review.
Outcome<std::string> prepare_folder_photo_cleanup_json(
    std::string_view folder_scan_job_id, std::string_view photo_job_id, std::string_view selected_asset_ids_json,
    const std::vector<std::string>& manual_keeps, bool confirmed,
    const cleanup::ReviewedGroupsFn& reviewed_groups = default_reviewed_groups());

}  // namespace ov_ffi::runtime
