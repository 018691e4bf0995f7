/*
 * Both ways to a plan open alike: the ids are parsed without the engine lock, then the lock is
 * taken and take_authority finds the live scan and spends the running-owner observation. The scan
 * way sorts the selections into files and owning-tool caches, compares what they would change,
 * validates the tool intents, prepares the file plan and commits the tool intents last. A refused
 * commit therefore has to fail the file entries that are already stored. The folder photo way
 * hands the selection to one plan builder, with a callback that proves the photo groups. Errors
 * come back as values, and the plan leaves as JSON text.
 */
#include <algorithm>

#include "ov_ffi/engine_lock.hpp"
#include "ov_core/safety.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/folder_photo_groups.hpp"
#include "ov_ffi/held_ends.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;

// Starts the reason stored with a file entry that abort_file_plan marks failed; the caller gets
// the refusal without this prefix.
constexpr std::string_view kAborted = "Preparation aborted before execution: ";

// The pointer borrows from `object` and holds only while that value is neither changed nor
// destroyed. A missing key, a value that is not text and a JSON null all read as absent, which the
// cleanupJobId checks below rely on.
const std::string* plan_text(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Only the form is checked here. An empty list or a repeated id is judged later, by
// prepare_cleanup_json or by the photo plan builder.
Outcome<std::vector<std::string>> read_ids(std::string_view text) {
    auto ids = ov_json::read<std::vector<std::string>>(text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::move(*ids);
}

// What a preparation runs on once the lock is held: the live scan's context
// and the running-owner observation, which is spent from here on.
struct Authority {
    // Refers into the engine's scan map, so an Authority must not outlive the engine lock or the
    // scan's entry there.
    const ScanContext& scan;
    std::set<std::string> running_owners;
    std::optional<std::string> home, history;  // as the plan builders take them

    cleanup::PlanScope scope() const { return {scan.roots, home, history, running_owners}; }
};

// The order matters: an unknown scan is refused before the observation is taken, so that refusal
// costs nothing. A held end that cannot be stored fails after it, and the next attempt needs a new
// observation.
Outcome<Authority> take_authority(Engine& engine, std::string_view scan_job_id) {
    const auto scan = engine.scan_jobs.scans.find(std::string(scan_job_id));
    if (scan == engine.scan_jobs.scans.end()) return refuse(kScanAuthorityUnavailable);
    auto owners = take_running_owners(engine, kObservationRequired);
    if (!owners) return std::unexpected(std::move(owners.error()));
    // A scan whose end the disk has not taken yet still reads running in the
    // store, and after a restart paused: nothing may be recorded against it
    // before its end is.
    if (auto ended = store_held_end(engine, scan_job_id); !ended)
        return store_error(ended.error(), cleanup::kCleanupDiskFull);
    return Authority{scan->second, std::move(*owners), scan->second.home, scan->second.history};
}

// After a refused tool commit no entry of the file plan may be executed:
// each is marked failed; the answer is the commit's text.
std::string abort_file_plan(const ov_store::Store& store, const json& plan, const std::string& refusal) {
    // A plan of tools alone has no cleanupJobId yet when the commit is refused, so there is
    // nothing to mark and the refusal is the whole answer.
    const std::string* job = plan_text(plan, "cleanupJobId");
    if (!job) return refusal;
    auto entries = store.cleanup_entries(*job);
    if (!entries) return entries.error().display();
    const std::string reason = std::string(kAborted) + refusal;
    for (const ov_store::CleanupEntry& entry : *entries)
        if (auto marked = store.mark_cleanup_failed(entry.id, reason); !marked) return marked.error().display();
    return refusal;
}

// Expects the lock held and ids that are confirmed, not empty and free of repeats;
// prepare_cleanup_json sees to that beforehand. Every id is looked up and all scopes are compared
// before the first plan is built, so one bad id refuses the whole selection.
Outcome<std::string> prepare_locked(Engine& engine, std::string_view scan_job_id, const std::vector<std::string>& ids,
                                    const policy_environment::ToolCandidates& candidates) {
    auto authority = take_authority(engine, scan_job_id);
    if (!authority) return std::unexpected(std::move(authority.error()));
    const ov_store::Store& store = engine.store;
    const ScanContext& scan = authority->scan;

    std::vector<std::string> file_ids, tool_ids, scopes;
    cleanup::ReadFindings file_findings;  // read once, handed to the file plan
    for (const std::string& id : ids) {
        auto found = store.finding(scan_job_id, id);
        if (!found) return store_error(found.error());
        if (!*found) return refuse("Unknown selection");
        json& finding = **found;
        const std::string* path = plan_text(finding, "path");
        if (!path) return refuse("Missing selection path");
        const std::string* action = plan_text(finding, "action");
        if (action && *action == "tool") {
            const auto plan = finding.find("toolPlan");
            // A tool may change its whole mutation root, so that root is compared and not the path
            // the finding shows. A file /u/c/x picked with a tool rooted at /u/c enters the
            // overlap check as exactly these two paths.
            const std::string* root = plan != finding.end() ? plan_text(*plan, "mutationRoot") : nullptr;
            if (!root) return refuse("Tool mutation scope missing");
            scopes.push_back(*root);
            tool_ids.push_back(id);
        } else {
            // `path` points into the finding, so its text is copied before kept_whole gets that
            // finding.
            scopes.push_back(*path);
            file_ids.push_back(id);
            auto kept = cleanup::kept_whole(finding);
            if (!kept) return std::unexpected(std::move(kept.error()));
            file_findings.insert_or_assign(id, std::move(*kept));
        }
    }
    // what each selection would change, file paths and tool mutation roots alike
    if (auto v = ov_core::safety::validate_non_overlapping(scopes); !v)
        return std::unexpected(cleanup::error(v.error()));

    // Validation comes before the file plan, so a tool refusal leaves no file entries to undo.
    // With files alone this runs on an empty list.
    auto intents = tool_cleanup::validate_tool_cleanup_intents(
        store, scan_job_id, tool_ids, true, scan.home, scan.history, scan.roots, authority->running_owners, candidates);
    if (!intents) return std::unexpected(std::move(intents.error()));

    json plan;
    if (!file_ids.empty()) {
        auto built = cleanup::prepare_file_cleanup(store, scan_job_id, file_ids, true, authority->scope(),
                                                   std::move(file_findings), cleanup::EntryForm::Text);
        if (!built) return std::unexpected(std::move(built.error()));
        plan = std::move(*built);
    } else {
        // Without files there is no file job. The plan keeps the same shape with no entries, and
        // its cleanupJobId is filled in from the tools below.
        plan = json{{"authorized", true}, {"entries", json::array()}, {"scanJobId", scan_job_id}};
    }

    // By now the file entries are in the store, so a refusal cannot simply return: abort_file_plan
    // has to mark them failed first.
    if (auto committed = tool_cleanup::commit_tool_cleanup_intents(store, *intents); !committed)
        return std::unexpected(abort_file_plan(store, plan, committed.error()));

    json tools = json::array();
    for (const tool_cleanup::ToolCleanupIntent& intent : *intents)
        tools.push_back(json{{"findingId", intent.finding_id}, {"jobId", intent.job_id}});
    // The file job's id wins when there is one. With only tool jobs t1 and t2 the plan's id
    // becomes t1. This must stay ahead of the move of `tools` into the plan, which empties the
    // array read here.
    if (!plan_text(plan, "cleanupJobId")) plan["cleanupJobId"] = tools.empty() ? json(nullptr) : tools[0]["jobId"];
    plan["tools"] = std::move(tools);
    return encode_releasing(plan, "entries");
}

}  // namespace

const cleanup::ReviewedGroupsFn& default_reviewed_groups() {
    // Allocated once and never freed, so the returned reference, also used as a default argument,
    // stays valid even while other statics are destroyed at exit.
    static const cleanup::ReviewedGroupsFn* fn = new cleanup::ReviewedGroupsFn(
        [](std::string_view job, const std::vector<json>& findings, const std::set<std::string>& selected,
           const std::set<std::string>& keeps) -> ov_ffi::Outcome<std::vector<cleanup::ReviewedGroup>> {
            auto groups = photo_decisions::reviewed_folder_photo_groups(job, findings, selected, keeps);
            if (!groups) return std::unexpected(std::move(groups.error()));
            std::vector<cleanup::ReviewedGroup> out;
            out.reserve(groups->size());
            for (auto& [proof, kept] : *groups) {
                // One proof that cannot be written refuses the selection; the builder never gets a
                // partial list of groups.
                auto written = photo_decisions::write_folder_photo_group_proof(proof);
                if (!written) return std::unexpected(std::move(written.error()));
                out.push_back({std::move(*written), std::move(kept)});
            }
            return out;
        });
    return *fn;
}

Outcome<std::string> prepare_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                          bool confirmed, const policy_environment::ToolCandidates& candidates) {
    return contained([&]() -> Outcome<std::string> {
        // what needs no engine answers before the lock
        auto ids = read_ids(selection_ids_json);
        if (!ids) return std::unexpected(std::move(ids.error()));
        // Refusals up to here leave the observation unspent, so the user can correct the selection
        // and try again with the same one.
        if (!confirmed || ids->empty()) return refuse("Confirm individual reviewed selections");
        // The set holds views into `ids` and drops repeats: a, b, a gives two against three and is
        // refused.
        if (std::set<std::string_view>(ids->begin(), ids->end()).size() != ids->size())
            return refuse("Repeated selection");
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return prepare_locked(lock->engine(), scan_job_id, *ids, candidates);
    });
}

Outcome<std::string> validate_cleanup_json(std::string_view scan_job_id, std::string_view selection_ids_json,
                                           bool confirmed, const policy_environment::ToolCandidates& candidates) {
    return prepare_cleanup_json(scan_job_id, selection_ids_json, confirmed, candidates);
}

Outcome<std::string> prepare_folder_photo_cleanup_json(std::string_view folder_scan_job_id,
                                                       std::string_view photo_job_id,
                                                       std::string_view selected_asset_ids_json,
                                                       const std::vector<std::string>& manual_keeps, bool confirmed,
                                                       const cleanup::ReviewedGroupsFn& reviewed_groups) {
    return contained([&]() -> Outcome<std::string> {
        auto ids = read_ids(selected_asset_ids_json);
        if (!ids) return std::unexpected(std::move(ids.error()));
        // Repeated keeps collapse here without a refusal, while the selected ids stay a list so
        // that the plan builder can still see repeats among them.
        const std::set<std::string> keeps(manual_keeps.begin(), manual_keeps.end());
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        Engine& engine = lock->engine();
        auto authority = take_authority(engine, folder_scan_job_id);
        if (!authority) return std::unexpected(std::move(authority.error()));
        auto plan = cleanup::prepare_folder_photo_cleanup(engine.store, folder_scan_job_id, photo_job_id, *ids, keeps,
                                                          confirmed, authority->scope(), reviewed_groups);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return encode(*plan);
    });
}

}  // namespace ov_ffi::runtime
