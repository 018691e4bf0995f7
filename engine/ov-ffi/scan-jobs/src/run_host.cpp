// The engine as host of its worker runs: their registration, the intake of
// their batches and their end.
#include <nlohmann/json.hpp>

#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

using nlohmann::json;

Outcome<void> worker_started(std::string_view job_id, const std::shared_ptr<worker_process::WorkerHandle>& run) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    auto job = (*lock)->store.job(job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running)
        return std::unexpected(std::string("Job cancelled before worker launch"));
    (*lock)->scan_jobs.workers[std::string(job_id)] = run;
    return {};
}

namespace {

// A batch that failed while the disk ran out (another program filled it)
// says so in the reserve's words, not in SQLite's.
Outcome<void> disk_or(const Engine& engine, Outcome<void> failed) {
    if (auto kept = keep_disk_reserve(engine); !kept) return kept;
    return failed;
}

}  // namespace

Outcome<void> ingest_worker_batch(std::string_view job_id, std::vector<json> values) {
    const std::vector<json> taken = std::move(values);
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    auto scan = engine.scan_jobs.scans.find(std::string(job_id));
    if (scan == engine.scan_jobs.scans.end()) return std::unexpected(std::string("Unknown scan roots"));
    ScanContext& context = scan->second;
    // the scan ends here, everything before this batch kept, rather than
    // take the room the user needs to clean up
    OV_TRY(keep_disk_reserve(engine));
    OV_TRY(engine.store.begin_observation_batch());
    worker_events::BatchIngest batch(engine.store, job_id, context.roots, context.home, context.history,
                                     &context.policy);
    batch.prepare(taken);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        auto r = batch.ingest(taken[i], i + 1 == taken.size());
        if (!r) {
            (void)engine.store.rollback_observation_batch();
            return disk_or(engine, std::move(r));
        }
    }
    if (auto r = engine.store.commit_observation_batch(); !r) {
        // an open batch would refuse every later batch and receipt
        (void)engine.store.rollback_observation_batch();
        return disk_or(engine, store_error(r.error()));
    }
    return {};
}

void worker_finished(std::string_view job_id, const std::optional<std::string>& error,
                     const std::shared_ptr<worker_process::WorkerHandle>& run) {
    auto lock = take_engine();
    if (!lock) return;
    Engine& engine = lock->engine();
    auto entry = engine.scan_jobs.workers.find(std::string(job_id));
    if (entry != engine.scan_jobs.workers.end()) {
        // a later run of the same job owns the entry (and the job) now
        if (run && entry->second != run) return;
        engine.scan_jobs.workers.erase(entry);
    }
    auto job = engine.store.job(job_id);
    if (!job || job->status != ov_store::JobStatus::Running) return;
    json final_event = error ? json{{"jobId", job_id}, {"message", *error}, {"type", "error"}}
                             : json{{"jobId", job_id}, {"type", "complete"}};
    // the final event and the status change land together
    auto ended = engine.store.finalize_job_with_receipt(
        job_id, error ? ov_store::JobStatus::Failed : ov_store::JobStatus::Completed, final_event, {}, std::nullopt);
    if (ended) return;
    // Without its final event the job must still not stay running with no
    // worker: end it failed, the reason in its status event.
    std::string reason = error ? *error : std::string("Worker finished but its final event could not be stored");
    reason += " (final event not stored: " + ended.error().display() + ")";
    (void)engine.store.fail_job(job_id, reason);
}

const worker_process::RunHost& worker_host() {
    static const worker_process::RunHost host{
        .started = worker_started,
        .batch_ready = ingest_worker_batch,
        .finished = worker_finished,
    };
    return host;
}

}  // namespace ov_ffi::runtime
