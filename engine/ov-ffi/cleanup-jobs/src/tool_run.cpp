// One run of an owning tool: the checks and registration under the engine
// lock, the tool and the look at its cache without it, the outcome under it.

#include "ov_ffi/tool_grant.hpp"

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

namespace {

using tool_cleanup::ToolExecution;

// Given both for a job that is not running and for one whose cancellation flag is still
// registered.
constexpr std::string_view kInactive = "Tool authority inactive or already executing";
constexpr std::string_view kCacheChanged = "Tool cache changed before execution";

// Everything the intent was granted on, proven again right before the run.
Outcome<void> check_before_run(const ToolGrant& grant) {
    const tool_cleanup::ToolCleanupIntent& intent = grant.intent;
    const tool_cleanup::ToolPlan& plan = intent.plan;
    // The flag may have been raised after the grant, since the lock is released between the two.
    if (grant.flag.is_cancelled()) return refuse("Cancelled");
    // Judged by the owners taken when the grant was made, not by a new observation.
    if (tool_cleanup::active(plan, grant.running_owners)) return refuse("Owning application or tool is running");
    OV_TRY(policy_environment::revalidate_ancestors(intent.parents));
    OV_TRY(policy_environment::revalidate_ancestors(intent.executable_parents));
    auto executable = ov_scan::read_identity(plan.executable);
    if (!executable) return std::unexpected(executable.error().text());
    // The same file, and still the program its kind resolves to now.
    if (*executable != plan.executable_identity) return refuse("Tool executable changed");
    // An unchanged file is not enough: if the candidates now resolve this kind to another path,
    // the run is refused although the planned executable still has its recorded identity.
    const auto resolved = policy_environment::resolve_tool(plan.kind, grant.candidates);
    if (!resolved || resolved->path != plan.executable) return refuse("Tool executable changed");
    auto cache = tool_cleanup::snapshot(plan.cache, intent.home, intent.history, grant.flag);
    if (!cache) return std::unexpected(cache.error());
    if (*cache != intent.source_snapshot) return refuse(kCacheChanged);
    // The mutation root is compared as well as the cache, each with its own snapshot from the
    // intent, so a change seen in either one stops the run.
    auto root = tool_cleanup::snapshot(plan.mutation_root, intent.home, intent.history, grant.flag);
    if (!root) return std::unexpected(root.error());
    if (*root != intent.mutation_snapshot) return refuse(kCacheChanged);
    return {};
}

// What is left of the cache; a failure only leaves the remainder unknown.
void observe_after_run(const ToolGrant& grant, ToolExecution& execution) {
    // Set first, so that each early return below leaves the remainder unknown unless it says
    // otherwise.
    execution.remaining_known = false;
    if (!policy_environment::revalidate_ancestors(grant.intent.parents)) return;
    auto identity = ov_scan::read_identity(grant.intent.plan.cache);
    if (!identity) {
        // A missing cache is a known result, namely that nothing is left; another read error, such
        // as a denied one, proves nothing about the contents.
        execution.remaining_known = identity.error().kind() == ov_scan::ErrorKind::NotFound;
        return;
    }
    auto left = tool_cleanup::observe_remaining_cache(grant.intent, *identity, grant.flag);
    if (!left) return;
    execution.remaining_known = true;
    execution.remaining_snapshot = std::move(left->snapshot);
    execution.empty_contents = left->empty_contents;
}

}  // namespace

// Needs the engine lock held by the caller. The job must be running, have no run registered and
// hold an intent in phase "executing". A grant must be followed by end_tool_run, or its
// registration goes on refusing further grants for the job.
Outcome<ToolGrant> grant_tool_run(Engine& engine, std::string_view job_id) {
    auto job = engine.store.job(job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running) return refuse(kInactive);
    const std::string id(job_id);
    // An entry here means that a run was granted and has not been ended yet.
    if (engine.cleanup_jobs.cancellations.contains(id)) return refuse(kInactive);
    auto record = engine.store.finding(job_id, "intent");
    if (!record) return store_error(record.error());
    if (!*record) return refuse("Missing tool intent");
    const nlohmann::json& journal = **record;
    const auto phase = journal.is_object() ? journal.find("phase") : journal.end();
    if (!journal.is_object() || phase == journal.end() || *phase != "executing")
        return refuse("Tool authority already consumed");
    // Stands in for an absent "intent" member, so that read_intent gives the verdict on it. Being
    // static, it can be bound by reference like the stored value.
    static const nlohmann::json kNull;
    const auto stored = journal.find("intent");
    auto intent = tool_cleanup::read_intent(stored != journal.end() ? *stored : kNull);
    if (!intent) return std::unexpected(intent.error());
    // The intent names its own job, and one filed under another job grants nothing.
    if (intent->job_id != job_id) return refuse("Mismatched tool job");
    auto owners = take_running_owners(engine, kObservationRequired);
    if (!owners) return std::unexpected(owners.error());

    // Carries the owners, candidates and limits along, because the run is handed only the grant
    // and not the engine.
    ToolGrant grant{.intent = std::move(*intent),
                    .running_owners = std::move(*owners),
                    .flag = ov_scan::Cancellation{},
                    .candidates = engine.cleanup_jobs.tool_candidates,
                    .limits = engine.cleanup_jobs.tool_limits};
    // Registered last: a refusal above must not leave an entry behind, as it would block the next
    // attempt.
    engine.cleanup_jobs.cancellations.insert_or_assign(id, grant.flag);
    return grant;
}

// Runs without the engine lock and reports no failure of its own: a refused check or a failed
// start ends up in the execution's error, for end_tool_run to record.
ToolExecution run_granted_tool(const ToolGrant& grant) {
    ToolExecution execution;
    if (auto checked = check_before_run(grant); !checked) {
        execution.error = std::move(checked.error());
    } else {
        tool_cleanup::ProcessToolExecutor executor(grant.limits);
        auto status = executor.execute(grant.intent.plan, grant.flag);
        if (status)
            execution.exit_status = *status;
        else
            execution.error = std::move(status.error());
    }
    // Observed after a refusal or a failed run too, since the outcome is recorded in those cases
    // as well.
    observe_after_run(grant, execution);
    return execution;
}

Outcome<nlohmann::json> end_tool_run(Engine& engine, const ToolGrant& grant, const ToolExecution& execution) {
    // Removed before the outcome is stored, so the registration is gone even when storing it
    // fails.
    engine.cleanup_jobs.cancellations.erase(grant.intent.job_id);
    return tool_cleanup::finish_tool_cleanup(engine.store, grant.intent, execution);
}

Outcome<std::string> execute_tool_cleanup_json(std::string_view job_id) {
    return contained([&]() -> Outcome<std::string> {
        // Declared outside the block so that the grant outlives the first lock, which is released
        // at the block's end. A long tool run then does not hold up other callers of the engine.
        std::optional<ToolGrant> grant;
        {
            auto lock = take_engine();
            if (!lock) return std::unexpected(lock.error());
            auto granted = grant_tool_run(lock->engine(), job_id);
            if (!granted) return std::unexpected(granted.error());
            grant.emplace(std::move(*granted));
        }
        const ToolExecution execution = run_granted_tool(*grant);
        auto lock = take_engine();
        // the journal stays "executing": the next start settles the job
        if (!lock) return std::unexpected(lock.error());
        auto receipt = end_tool_run(lock->engine(), *grant, execution);
        if (!receipt) return std::unexpected(receipt.error());
        return encode(*receipt);
    });
}

}  // namespace ov_ffi::runtime
