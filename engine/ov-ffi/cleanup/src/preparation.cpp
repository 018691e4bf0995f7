/*
 * Prepares cleanups from JSON requests and answers with the plan as JSON. prepare_cleanup_json
 * checks the request, then runs prepare under the cleanup authority. There the selections are
 * split into files and tool actions, the tool steps are validated, the file plan is built and the
 * tool steps are committed, in that order. A refused commit sends the file plan through
 * abort_file_plan. The folder photo entry uses the same authority but leaves the plan to
 * prepare_folder_photo_cleanup.
 */
#include <algorithm>

#include "ov_core/safety.hpp"
#include "ov_ffi/cleanup_authority.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kAborted = "Preparation aborted before execution: ";

// A missing key, a value that is not text and a non-object all read as null. The pointer leads
// into `object` and is good only while that value stays unchanged.
const std::string* text_at(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Outcome<std::vector<std::string>> read_ids(std::string_view text) {
    auto ids = ov_json::read<std::vector<std::string>>(text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::move(*ids);
}

// Marks every entry of the plan's cleanup job failed after a refused tool
// commit, so nothing of the plan can be executed; answers the commit's text.
std::string abort_file_plan(const ov_store::Store& store, const json& plan, const std::string& refusal) {
    // A plan made only of tools has no job id at this point, so there is nothing to mark and the
    // refusal goes back as it came.
    const std::string* job = text_at(plan, "cleanupJobId");
    if (!job) return refusal;
    auto entries = store.cleanup_entries(*job);
    // If the store cannot list or mark the entries, its own message is returned in place of the
    // refusal.
    if (!entries) return entries.error().display();
    const std::string reason = std::string(kAborted) + refusal;
    for (const ov_store::CleanupEntry& entry : *entries)
        if (auto marked = store.mark_cleanup_failed(entry.id, reason); !marked) return marked.error().display();
    return refusal;
}

Outcome<std::string> prepare(const CleanupAuthority& authority, std::string_view scan_job_id,
                             const std::vector<std::string>& ids, const ToolCleanupSteps& tools) {
    const ov_store::Store& store = authority.store;
    // `scopes` gets one path per selection of either kind, so a file at /a/b and a tool root /a
    // are judged against each other.
    std::vector<std::string> file_ids, tool_ids, scopes;
    for (const std::string& id : ids) {
        auto found = store.finding(scan_job_id, id);
        if (!found) return std::unexpected(found.error().display());
        if (!*found) return refuse("Unknown selection");
        const json& finding = **found;
        const std::string* path = text_at(finding, "path");
        if (!path) return refuse("Missing selection path");
        const std::string* action = text_at(finding, "action");
        // Without the text "tool" as its action, a finding is handled as a file.
        if (action && *action == "tool") {
            const auto plan = finding.find("toolPlan");
            const std::string* root = plan != finding.end() ? text_at(*plan, "mutationRoot") : nullptr;
            if (!root) return refuse("Tool mutation scope missing");
            scopes.push_back(*root);
            tool_ids.push_back(id);
        } else {
            scopes.push_back(*path);
            file_ids.push_back(id);
        }
    }
    // what each selection would change, file paths and tool mutation roots alike
    if (auto v = ov_core::safety::validate_non_overlapping(scopes); !v)
        return std::unexpected(cleanup::error(v.error()));

    // Runs before the file plan is built, so a refused tool step leaves no file entries behind to
    // be marked failed. It is called even when no tool was selected, with an empty list.
    auto intents = tools.validate(store, scan_job_id, tool_ids, true, authority.home, authority.history,
                                  authority.approved_roots, authority.running_owners);
    if (!intents) return std::unexpected(std::move(intents.error()));

    json plan;
    if (!file_ids.empty()) {
        const std::optional<std::string> home = authority.home, history = authority.history;
        auto built = cleanup::prepare_file_cleanup(
            store, scan_job_id, file_ids, true,
            cleanup::PlanScope{authority.approved_roots, home, history, authority.running_owners});
        if (!built) return std::unexpected(std::move(built.error()));
        plan = std::move(*built);
    } else {
        // With tools alone the plan starts without "cleanupJobId"; it is filled in below.
        plan = json{{"authorized", true}, {"entries", json::array()}, {"scanJobId", scan_job_id}};
    }

    // The commit comes last because the file plan must exist by then: if it is refused, the
    // entries of that plan are the ones to mark as failed.
    if (auto committed = tools.commit(store, *intents); !committed)
        return std::unexpected(abort_file_plan(store, plan, committed.error()));

    json listed = json::array();
    for (const json& intent : *intents) {
        const std::string* job = text_at(intent, "jobId");
        const std::string* finding = text_at(intent, "findingId");
        // An intent without a text id still gets its row, with null in that place, so the list
        // keeps one row per intent.
        listed.push_back(
            json{{"findingId", finding ? json(*finding) : json(nullptr)}, {"jobId", job ? json(*job) : json(nullptr)}});
    }
    // The job of the file plan comes first, then that of the first tool, then null. This has to
    // read `listed` before the next line moves it away.
    if (!text_at(plan, "cleanupJobId")) plan["cleanupJobId"] = listed.empty() ? json(nullptr) : listed[0]["jobId"];
    plan["tools"] = std::move(listed);
    return encode(plan);
}

}  // namespace

Outcome<std::string> prepare_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                          bool confirmed, const ToolCleanupSteps& tools) {
    // Both steps are called without another check further down, so they must be set here.
    if (!tools.validate || !tools.commit) return refuse("Owning-tool cleanup unavailable");
    // what needs no engine answers before the lock
    auto ids = read_ids(selection_ids_json);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!confirmed || ids->empty()) return refuse("Confirm individual reviewed selections");
    // The views point into `ids`, so counting the distinct ones copies no text: 3 ids with one
    // repeated give a set of 2.
    if (std::set<std::string_view>(ids->begin(), ids->end()).size() != ids->size()) return refuse("Repeated selection");
    // The callback holds `ids` and `tools` by reference and its result is the answer of this call.
    return with_cleanup_authority(
        scan_job_id, [&](const CleanupAuthority& authority) { return prepare(authority, scan_job_id, *ids, tools); });
}

Outcome<std::string> validate_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                           bool confirmed, const ToolCleanupSteps& tools) {
    return prepare_cleanup_json(scan_job_id, selection_ids_json, confirmed, tools);
}

Outcome<std::string> prepare_folder_photo_cleanup_json(std::string_view folder_scan_job_id,
                                                       std::string_view photo_job_id,
                                                       std::string_view selected_asset_ids_json,
                                                       const std::vector<std::string>& manual_keeps, bool confirmed,
                                                       const cleanup::ReviewedGroupsFn& reviewed_groups) {
    auto ids = read_ids(selected_asset_ids_json);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // Repeated keeps simply merge here, whereas repeated selections are refused by
    // prepare_folder_photo_cleanup, which also checks `confirmed`.
    const std::set<std::string> keeps(manual_keeps.begin(), manual_keeps.end());
    // The authority is taken for the folder scan, as the plan is built on its findings; the photo
    // job is only read through the store.
    return with_cleanup_authority(folder_scan_job_id, [&](const CleanupAuthority& authority) -> Outcome<std::string> {
        const std::optional<std::string> home = authority.home, history = authority.history;
        auto plan = cleanup::prepare_folder_photo_cleanup(
            authority.store, folder_scan_job_id, photo_job_id, *ids, keeps, confirmed,
            cleanup::PlanScope{authority.approved_roots, home, history, authority.running_owners}, reviewed_groups);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return encode(*plan);
    });
}

}  // namespace ov_ffi::runtime
