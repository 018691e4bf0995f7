// The engine's side of a worker run: its configuration, the intake of its
// batches, the end of the run, and pause and cancel through the registry.
#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

using nlohmann::json;

Outcome<void> configure_worker(std::string_view worker_path, std::string_view home) {
    // The empty test must come before front(), which is undefined on an empty view.
    if (worker_path.empty() || worker_path.front() != '/' || home.empty() || home.front() != '/')
        return std::unexpected(std::string("Local absolute adapter paths required"));
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    (*lock)->worker_path = std::string(worker_path);
    (*lock)->home = std::string(home);
    return {};
}

// Stores one batch as a unit: if the third of five events is refused, the first two are rolled
// back with it and the caller gets that event's error. The job must already have an entry in
// engine.scans, whose context supplies the roots and carries the policy state from event to event.
Outcome<void> ingest_worker_batch(std::string_view job_id, std::vector<json> values) {
    // Declared before the lock, so it is destroyed after it: the JSON is freed once the engine has
    // been released.
    const std::vector<json> taken = std::move(values);
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    auto scan = engine.scans.find(std::string(job_id));
    if (scan == engine.scans.end()) return std::unexpected(std::string("Unknown scan roots"));
    ScanContext& context = scan->second;
    if (auto r = engine.store.begin_observation_batch(); !r) return std::unexpected(r.error().display());
    for (const auto& event : taken) {
        auto r = worker_events::ingest_inner(engine.store, job_id, event, context.roots, context.home, context.history,
                                             &context.policy);
        if (!r) {
            (void)engine.store.rollback_observation_batch();
            return r;
        }
    }
    if (auto r = engine.store.commit_observation_batch(); !r) {
        (void)engine.store.rollback_observation_batch();
        return std::unexpected(r.error().display());
    }
    return {};
}

// Settles a job after its worker ended. A null run skips the ownership test and drops whatever
// entry the job has; a missing entry does not stop the job from being settled.
void worker_finished(std::string_view job_id, const std::optional<std::string>& error,
                     const std::shared_ptr<worker_process::WorkerHandle>& run) {
    auto lock = take_engine();
    if (!lock) return;
    Engine& engine = lock->engine();
    auto entry = engine.workers.find(std::string(job_id));
    if (entry != engine.workers.end()) {
        // a later run of the same job owns the entry (and the job) now
        if (run && entry->second != run) return;
        engine.workers.erase(entry);
    }
    auto job = engine.store.job(job_id);
    // Pause and cancel change the status under the engine lock, so the late end of a worker they
    // killed finds the job no longer Running and leaves its status alone.
    if (!job || job->status != ov_store::JobStatus::Running) return;
    json receipt = error ? json{{"jobId", job_id}, {"type", "error"}, {"message", *error}}
                         : json{{"jobId", job_id}, {"type", "completed"}};
    (void)engine.store.finalize_job_with_receipt(
        job_id, error ? ov_store::JobStatus::Failed : ov_store::JobStatus::Completed, receipt, {}, std::nullopt);
}

Outcome<void> pause(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    // The entry stays in engine.workers; worker_finished erases it when called for this run.
    if (auto entry = engine.workers.find(std::string(job_id)); entry != engine.workers.end()) entry->second->kill();
    if (auto r = engine.store.transition_job(job_id, ov_store::JobStatus::Paused, false); !r)
        return std::unexpected(r.error().display());
    return {};
}

Outcome<void> cancel(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    // A job with a cancellation flag is only signalled: its stored status is not changed here, and
    // the workers map is not consulted.
    if (auto flag = engine.cancellations.find(std::string(job_id)); flag != engine.cancellations.end()) {
        flag->second.cancel();
        return {};
    }
    if (auto entry = engine.workers.find(std::string(job_id)); entry != engine.workers.end()) {
        // This copy of the shared pointer keeps the handle alive for kill() after the map entry is
        // gone.
        auto worker = entry->second;
        engine.workers.erase(entry);
        worker->kill();
    }
    if (auto r = engine.store.transition_job(job_id, ov_store::JobStatus::Cancelled, false); !r)
        return std::unexpected(r.error().display());
    return {};
}

}  // namespace ov_ffi::runtime
