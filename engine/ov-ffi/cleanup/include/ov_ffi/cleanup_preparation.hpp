#pragma once
// The engine operations that turn a user's confirmed choices into a stored
// cleanup plan: files and owning-tool caches of a scan, or reviewed folder
// photos. Each answers the plan as compact JSON or one sentence.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/runtime.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::runtime {

// The owning-tool half of a preparation: validation of the tool selections
// into intents (each the intent's record, with its "jobId" and "findingId"),
// then their commit, which aborts what it wrote when it fails.
struct ToolCleanupSteps {
    using Intents = std::vector<nlohmann::json>;
    std::function<Outcome<Intents>(const ov_store::Store& store, std::string_view scan_job_id,
                                   const std::vector<std::string>& tool_ids, bool confirmed, const std::string& home,
                                   const std::string& history, const std::vector<std::string>& approved_roots,
                                   const std::set<std::string>& running_owners)>
        validate;
    std::function<Outcome<void>(const ov_store::Store& store, const Intents& intents)> commit;
};

// `selection_ids_json` is a JSON array of finding ids of the scan.
Outcome<std::string> prepare_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                          bool confirmed, const ToolCleanupSteps& tools);
// The same preparation under its second name: new jobs at every call.
Outcome<std::string> validate_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                           bool confirmed, const ToolCleanupSteps& tools);

// `selected_asset_ids_json` is a JSON array of asset ids (finding ids of the
// folder scan); confirmation and repeats are the plan builder's to refuse,
// after the observation has been spent.
Outcome<std::string> prepare_folder_photo_cleanup_json(std::string_view folder_scan_job_id,
                                                       std::string_view photo_job_id,
                                                       std::string_view selected_asset_ids_json,
                                                       const std::vector<std::string>& manual_keeps, bool confirmed,
                                                       const cleanup::ReviewedGroupsFn& reviewed_groups);

}  // namespace ov_ffi::runtime
