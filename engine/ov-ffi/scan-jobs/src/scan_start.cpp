// Turning a prepared filesystem scan into a running one: the token is spent,
// the roots proven again, and the worker started with its request line.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/scan_request.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"
#include "platform/fs/fs.hpp"

namespace ov_ffi::runtime {

using nlohmann::json;

namespace {

// A folder reached without following a link: a linked "build" is no build
// output of the project.
bool is_directory(const std::string& path) {
    // The type is read from the opened descriptor, so the answer is about the very object that was
    // opened. An open that fails for whatever reason counts as no folder.
    auto fd = platform::fs::open_no_follow(AT_FDCWD, path, O_PATH | O_DIRECTORY);
    if (!fd) return false;
    auto st = platform::fs::status_fd(fd->get());
    return st && ov_base::is_directory(st->mode);
}

// The worker request as a value, whose keys the serialiser writes in byte
// order. Everything not set here keeps the record's defaults.
Outcome<json> request_value(std::string_view job_id, const ScanContext& context,
                            std::vector<ov_scan::DigestCacheEntry> cache, std::vector<std::string> generated) {
    ov_scan::ScanRequest request;
    request.job_id = std::string(job_id);
    request.roots = context.roots;
    request.digest_cache = std::move(cache);
    request.home = context.home;
    request.history = context.history;
    request.generated_roots = std::move(generated);
    auto value = value_of(request);
    if (!value) return value;
    // the engine never asks for the portable folder reader; its line leaves the key out
    value->erase("forcePortableWalker");
    return value;
}

}  // namespace

// Changes context.policy as it goes. The caller must keep this same context for the run, because
// batch intake hands its policy memory on to the ingestion of the worker's events.
Outcome<ScanRequestParts> build_scan_request(Engine& engine, std::string_view job_id, ScanContext& context) {
    // records, among others, the proofs of the roots' build folders
    for (const std::string& root : context.roots) {
        // The answer is dropped; the call is made for what the policy memory records on the way. A
        // root /p is looked up as /p and as /p/build, each only if it is a folder.
        if (is_directory(root)) (void)context.policy.finding_policy(root, context.home);
        const std::string build = root + "/build";
        if (is_directory(build)) (void)context.policy.finding_policy(build, context.home);
    }
    // Read after the loop, since it returns what the calls above recorded.
    std::vector<std::string> generated = context.policy.generated_roots();

    // Bounded by entry count and by bytes. The first half of the pair is the entries for the
    // request, the second their coverage, which goes into the job's event and checkpoint.
    auto exported = worker_events::bounded_cache_export(engine.store, worker_events::kExportEntryLimit,
                                                        worker_events::kExportByteBudget);
    if (!exported) return std::unexpected(exported.error());
    auto coverage = value_of(exported->second);
    if (!coverage) return std::unexpected(coverage.error());
    auto request = request_value(job_id, context, std::move(exported->first), std::move(generated));
    if (!request) return std::unexpected(request.error());
    return ScanRequestParts{std::move(*request), std::move(*coverage)};
}

namespace {

// What the launch needs once the engine lock is gone: copies or moved values, with no reference
// into the engine.
struct Started {
    std::string worker_path;
    json request;
};

// Does the whole start up to the launch under one hold of the engine lock. A refusal before the
// status change leaves the job prepared, but the token is already gone, so another try needs a new
// preparation.
Outcome<Started> start_locked(std::string_view job_id, std::string_view token) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();

    auto entry = engine.scan_jobs.prepared.find(std::string(token));
    if (entry == engine.scan_jobs.prepared.end()) return std::unexpected(std::string("Access token expired or already consumed"));
    // Moved out first, because erasing the entry destroys it.
    Prepared prepared = std::move(entry->second);
    engine.scan_jobs.prepared.erase(entry);  // spent, whatever happens next
    if (prepared.job_id != job_id) return std::unexpected(std::string("Access token belongs to another job"));
    ScanContext& context = prepared.context;

    // The disk may have changed since the preparation. A different folder put at the same path
    // passes inspect_root, and it is the recorded identity that gives it away.
    for (std::size_t i = 0; i < context.roots.size(); ++i) {
        const std::string& root = context.roots[i];
        OV_TRY(inspect_root(root));
        if (i < context.root_parents.size())
            OV_TRY(policy_environment::revalidate_ancestors(context.root_parents[i]));
        auto fresh = ov_scan::read_identity(root);
        if (!fresh) return std::unexpected(fresh.error().text());
        if (i >= context.root_identities.size() || !(*fresh == context.root_identities[i]))
            return std::unexpected(std::string("Approved root changed after access preparation"));
    }
    // Checked before the status change, so a missing worker does not leave a job running with
    // nothing to run it.
    if (!engine.scan_jobs.worker_path) return std::unexpected(std::string("Bundled worker not configured"));

    auto parts = build_scan_request(engine, job_id, context);
    if (!parts) return std::unexpected(parts.error());
    json& coverage = parts->coverage;
    auto identities = value_of(context.root_identities);
    if (!identities) return std::unexpected(identities.error());
    auto parents = value_of(context.root_parents);
    if (!parents) return std::unexpected(parents.error());

    // Must precede the launch: worker_started refuses a worker whose job is not running.
    OV_TRY(engine.store.transition_job(job_id, ov_store::JobStatus::Running, false));
    // Copies the coverage; the checkpoint below moves it away, so this event has to be built
    // first.
    const json prepared_event{
        {"digestCacheCoverage", coverage}, {"jobId", job_id}, {"roots", context.roots}, {"type", "prepared"}};
    // Keeps the proofs of the roots with the job, beyond the life of the context in memory, and
    // marks that they must be checked again.
    const json checkpoint{{"digestCacheCoverage", std::move(coverage)},
                          {"revalidationRequired", true},
                          {"rootIdentities", std::move(*identities)},
                          {"rootParents", std::move(*parents)},
                          {"roots", context.roots}};
    OV_TRY(engine.store.record_batch(job_id, prepared_event, {}, checkpoint));

    Started started{*engine.scan_jobs.worker_path, std::move(parts->request)};
    // Batch intake looks the context up by job id and answers "Unknown scan roots" without it, so
    // it has to be in place before the worker sends anything. An older context of the same job is
    // replaced.
    engine.scan_jobs.scans.insert_or_assign(std::string(job_id), std::move(context));
    return started;
}

}  // namespace

Outcome<void> configure_worker(std::string_view worker_path, std::string_view home) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    // Both paths are checked before either is set, so a refused call keeps the earlier pair. A new
    // worker path counts from the next start, a new home from the next preparation, which copies
    // it into the context.
    if (!ov_core::policy::valid_absolute_path(worker_path) || !ov_core::policy::valid_absolute_path(home))
        return std::unexpected(std::string("Local absolute adapter paths required"));
    (*lock)->scan_jobs.worker_path = std::string(worker_path);
    (*lock)->home = std::string(home);
    return {};
}

// start_locked has released the engine lock by the time it returns, which the launch below depends
// on.
Outcome<void> start_scan(std::string_view job_id, std::string_view token) {
    auto started = start_locked(job_id, token);
    if (!started) return std::unexpected(started.error());
    // the launch takes the engine lock again to register the worker
    if (auto r = worker_process::launch(job_id, started->worker_path, std::move(started->request), worker_host()); !r) {
        // The job is already marked running, so a failed launch must end it: worker_finished fails
        // it with the launch error. If it was cancelled meanwhile, worker_finished sees that it no
        // longer runs and leaves its status alone.
        worker_finished(job_id, r.error());
        return r;
    }
    return {};
}

}  // namespace ov_ffi::runtime
