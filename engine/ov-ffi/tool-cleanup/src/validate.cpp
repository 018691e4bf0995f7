// The intent record and the proofs behind it.

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"
#include "ov_core/safety.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/identity.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::tool_cleanup {

namespace {

namespace paths = ov_base::paths;
using nlohmann::json;
using ov_core::policy::ToolKind;

constexpr std::string_view kOutsidePolicy = "Tool plan is outside fixed cache policy";
constexpr std::string_view kNeedsScope = "Entire owning-tool mutation root needs approved scope";
constexpr std::string_view kIdentityChanged = "file or parent identity changed";

// Paths are relative to the home folder. An unknown kind yields an empty view.
std::string_view cache_folder(ToolKind kind) {
    switch (kind) {
        case ToolKind::npm: return ".npm/_cacache";
        case ToolKind::pip: return "Library/Caches/pip";
        case ToolKind::uv: return "Library/Caches/uv";
    }
    return {};
}

// A root covers itself and everything below it; an empty list approves nothing.
bool inside_approved(std::string_view path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots)
        if (paths::under_or_at(path, root)) return true;
    return false;
}

// The executable as it is now: the same file as recorded, runnable, and the
// one its kind's fixed candidates resolve to, so a program planted earlier in
// the list is never mistaken for the proven one.
Outcome<void> check_executable(const ToolPlan& plan, const ToolCandidates& candidates) {
    auto observed = ov_scan::read_identity(plan.executable);
    if (!observed) return std::unexpected(cleanup::error(observed.error()));
    // The identity recorded in the plan is compared with the one just read from disk, so a program
    // replaced since the scan is not run.
    if (auto v = ov_core::safety::validate_tool_identity(cleanup::model_identity(plan.executable_identity),
                                                         cleanup::model_identity(*observed), false);
        !v)
        return std::unexpected(cleanup::error(v.error()));
    // 0111 covers the execute bits of owner, group and others, and one of them is enough: 0755
    // passes, while 0644 & 0111 is 0 and is refused.
    if ((observed->mode & 0111) == 0 || observed->dataless()) return refuse("Tool executable is unsafe");
    // If a program has since appeared at an earlier candidate path, resolution returns that path,
    // which differs from the plan's, and the plan is refused although its own file is unchanged.
    const auto resolved = policy_environment::resolve_tool(plan.kind, candidates);
    if (!resolved || resolved->path != plan.executable) return refuse(kIdentityChanged);
    return {};
}

// Builds one intent from a stored finding without writing to the store. Checks on the job, the
// finding and the policy come before the snapshots, so a plan that is not allowed is refused
// before its trees are walked.
Outcome<ToolCleanupIntent> validate_tool_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                                 const std::string& finding_id, bool confirmed, const std::string& home,
                                                 const std::string& history,
                                                 const std::vector<std::string>& approved_roots,
                                                 const std::set<std::string>& running_owners,
                                                 const ToolCandidates& candidates) {
    if (!confirmed) return refuse("Explicit owning-tool confirmation required");

    auto job = store.job(scan_job_id);
    if (!job) return store_error(job.error());
    // The findings of a running, paused or failed scan are not accepted as a basis for deletion.
    if (job->status != ov_store::JobStatus::Completed) return refuse("Complete the scan before owning-tool cleanup");

    auto record = store.finding(scan_job_id, finding_id);
    if (!record) return store_error(record.error());
    if (!*record) return refuse("Unknown tool finding");
    const json& finding = **record;
    if (!finding.is_object()) return refuse("Finding has no owning-tool authority");
    // finish_tool_cleanup sets the action to "none" once a cache is deleted or cleared, so a
    // finding already dealt with stops here.
    if (const auto action = finding.find("action"); action == finding.end() || *action != "tool")
        return refuse("Finding has no owning-tool authority");

    static const json kNull;
    const auto plan_member = finding.find("toolPlan");
    // A missing plan is passed on as null, leaving the decoder to decide, instead of dereferencing
    // the end iterator.
    auto plan = ov_json::from_value<ToolPlan>(plan_member != finding.end() ? *plan_member : kNull);
    if (!plan) return std::unexpected(plan.error());

    // The stored plan is not taken at its word: the cache path is rebuilt from home and kind. For
    // npm and a home of /h it must be /h/.npm/_cacache.
    if (!paths::equal(plan->cache, paths::join(home, cache_folder(plan->kind)))) return refuse(kOutsidePolicy);
    if (const auto path = finding.find("path");
        path == finding.end() || !path->is_string() || path->get_ref<const std::string&>() != plan->cache)
        return refuse(kOutsidePolicy);
    // The mutation root is the folder the tool may change. For pip and uv it is the cache itself;
    // for npm it is the parent, so /h/.npm/_cacache gives /h/.npm.
    std::string expected_root = plan->cache;
    if (plan->kind == ToolKind::npm) {
        const auto parent = paths::lexical_parent(plan->cache);
        if (!parent) return refuse("Missing npm parent");
        expected_root = std::string(*parent);
    }
    if (!paths::equal(plan->mutation_root, expected_root)) return refuse(kOutsidePolicy);

    // Approval has to cover the mutation root, not just the cache. For npm, approving only
    // .npm/_cacache is not enough, because the plan's scope is the whole .npm folder.
    if (!inside_approved(plan->mutation_root, approved_roots)) return refuse(kNeedsScope);
    if (ov_core::policy::is_protected(plan->mutation_root, home, history)) return refuse(kNeedsScope);
    if (active(*plan, running_owners)) return refuse("Owning application or tool is running");

    const ov_scan::Cancellation cancel;  // never raised: the snapshots run to their end
    // The stored finding is proved again against the disk as it is now; the resulting scope and
    // proof then feed the general cleanup rules below. Tool cleanup has to pass those rules in
    // addition to its own.
    auto selection = cleanup::fresh(finding, approved_roots, running_owners, cancel, home, history);
    if (!selection) return std::unexpected(selection.error());

    ov_core::safety::CleanupCheck check;
    check.confirmed = true;
    check.finding = selection->finding;
    check.selection = {selection->finding.path};
    check.home = home;
    check.history = history;
    check.scopes = {selection->scope};
    check.fresh = selection->proof;
    if (auto v = ov_core::safety::validate_cleanup(check); !v) return std::unexpected(cleanup::error(v.error()));

    OV_TRY(check_executable(*plan, candidates));

    // For pip and uv both snapshots cover the same path; for npm the second also takes in what
    // lies beside the cache. observe_remaining_cache later compares the device of the first with
    // what it finds after the run.
    auto source = snapshot(plan->cache, home, history, cancel);
    if (!source) return std::unexpected(source.error());
    auto mutation = snapshot(plan->mutation_root, home, history, cancel);
    if (!mutation) return std::unexpected(mutation.error());

    // The ancestors are recorded separately for the mutation root and the executable, because the
    // two live in unrelated folders. The first list is what observe_remaining_cache revalidates
    // after the run.
    auto parents = policy_environment::safe_ancestors(plan->mutation_root);
    if (!parents) return std::unexpected(parents.error());
    auto executable_parents = policy_environment::safe_ancestors(plan->executable);
    if (!executable_parents) return std::unexpected(executable_parents.error());

    // Random text keeps job ids apart when the same finding is prepared more than once.
    auto entropy = cleanup::entropy();
    if (!entropy) return std::unexpected(entropy.error());

    return ToolCleanupIntent{.job_id = "tool-cleanup-" + *entropy,
                             .scan_job_id = std::string(scan_job_id),
                             .finding_id = finding_id,
                             .plan = std::move(*plan),
                             .source_snapshot = std::move(*source),
                             .mutation_snapshot = std::move(*mutation),
                             .parents = std::move(*parents),
                             .executable_parents = std::move(*executable_parents),
                             .home = home,
                             .history = history};
}

}  // namespace

// finish_tool_cleanup compares this output with the copy in the journal, so the same intent must
// give the same JSON each time. A change in the form would make it refuse jobs journalled in the
// old one.
Outcome<nlohmann::json> intent_json(const ToolCleanupIntent& intent) { return ov_json::to_value(intent); }

Outcome<ToolCleanupIntent> read_intent(const nlohmann::json& value) {
    return ov_json::from_value<ToolCleanupIntent>(value);
}

// The owner names to look for come from the cache path, and they match without regard to ASCII
// case. An empty set of running owners means not active.
bool active(const ToolPlan& plan, const std::set<std::string>& running_owners) {
    if (running_owners.empty()) return false;
    for (const std::string& name : ov_core::policy::active_tool_names(plan.cache, false))
        for (const std::string& owner : running_owners)
            if (ascii_equal_folded(name, owner)) return true;
    return false;
}

Outcome<ov_scan::TreeSnapshot> snapshot(std::string_view path, const std::string& home, const std::string& history,
                                        const ov_scan::Cancellation& cancel) {
    auto taken = ov_scan::snapshot_path_with_policy(path, cancel, home, history, {});
    if (!taken) return std::unexpected(cleanup::error(taken.error()));
    return std::move(*taken);
}

// Validates the whole selection and returns the intents in selection order. The first refusal ends
// it, and no undo is needed because nothing has been stored yet.
Outcome<std::vector<ToolCleanupIntent>> validate_tool_cleanup_intents(
    const ov_store::Store& store, std::string_view scan_job_id, const std::vector<std::string>& selections,
    bool confirmed, const std::string& home, const std::string& history, const std::vector<std::string>& approved_roots,
    const std::set<std::string>& running_owners, const ToolCandidates& candidates) {
    // A set drops duplicates, so {"a", "b", "a"} has 2 members against 3 selections and is
    // refused.
    if (std::set<std::string>(selections.begin(), selections.end()).size() < selections.size())
        return refuse("Repeated owning-tool selection");
    std::vector<ToolCleanupIntent> intents;
    intents.reserve(selections.size());
    for (const std::string& id : selections) {
        auto intent = validate_tool_cleanup(store, scan_job_id, id, confirmed, home, history, approved_roots,
                                            running_owners, candidates);
        if (!intent) return std::unexpected(intent.error());
        intents.push_back(std::move(*intent));
    }
    std::vector<std::string> roots;
    roots.reserve(intents.size());
    for (const ToolCleanupIntent& intent : intents) roots.push_back(intent.plan.mutation_root);
    // Two different finding ids can still lead to the same or nested folders, which the check on
    // ids cannot see. The mutation roots are therefore compared across the batch, since one tool's
    // run would invalidate the other's snapshot.
    if (auto v = ov_core::safety::validate_non_overlapping(roots); !v)
        return std::unexpected(cleanup::error(v.error()));
    return intents;
}

// A batch of one, so single and multiple cleanups follow the same rules. On success there is one
// intent per id, which makes front() valid.
Outcome<ToolCleanupIntent> prepare_tool_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                                const std::string& finding_id, bool confirmed, const std::string& home,
                                                const std::string& history,
                                                const std::vector<std::string>& approved_roots,
                                                const std::set<std::string>& running_owners,
                                                const ToolCandidates& candidates) {
    auto intents = prepare_tool_cleanup_batch(store, scan_job_id, {finding_id}, confirmed, home, history,
                                              approved_roots, running_owners, candidates);
    if (!intents) return std::unexpected(intents.error());
    return std::move(intents->front());
}

// Every selection is validated before the first job is stored, so a refusal leaves no journal
// behind. On success each returned intent has its job and journal in the store, and the caller
// must then finish or abort each of them.
Outcome<std::vector<ToolCleanupIntent>> prepare_tool_cleanup_batch(
    const ov_store::Store& store, std::string_view scan_job_id, const std::vector<std::string>& finding_ids,
    bool confirmed, const std::string& home, const std::string& history, const std::vector<std::string>& approved_roots,
    const std::set<std::string>& running_owners, const ToolCandidates& candidates) {
    auto intents = validate_tool_cleanup_intents(store, scan_job_id, finding_ids, confirmed, home, history,
                                                 approved_roots, running_owners, candidates);
    if (!intents) return intents;
    // If this fails, the jobs prepared before the failure have already been sent through abort,
    // and no intents are returned.
    OV_TRY(commit_tool_cleanup_intents(store, *intents));
    return intents;
}

}  // namespace ov_ffi::tool_cleanup
