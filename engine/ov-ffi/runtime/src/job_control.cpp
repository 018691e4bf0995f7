// Pause and cancel of every kind of job: a scan's worker, a photo job's
// grouping and streams, an owning-tool cleanup.
#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/held_ends.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

using nlohmann::json;

namespace {

Outcome<void> pause_locked(std::string_view job_id, std::string_view reason) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const std::string id(job_id);
    // Its run would find the job paused, drop the tool's outcome, and the
    // next start would call it interrupted although the tool may have run.
    if (engine.cleanup_jobs.cancellations.contains(id)) return std::unexpected(std::string(kToolRunningPause));
    // a scan whose end the disk has not taken yet has ended: as for any ended job
    if (held_end(engine, job_id)) return store_error(ov_store::StoreError::not_accepting());
    // The entry stays: the supervisor's worker_finished removes it, so a
    // resume waits until the killed worker is reaped.
    if (auto entry = engine.scan_jobs.workers.find(id); entry != engine.scan_jobs.workers.end()) entry->second->kill();
    // the store takes the event only while the job runs; nothing else changes otherwise
    OV_TRY(engine.store.record_batch(job_id, json{{"reason", reason}, {"type", "pause"}}, {}, std::nullopt));
    OV_TRY(engine.store.transition_job(job_id, ov_store::JobStatus::Paused, false));
    discard_photo_members(engine, job_id);
    return {};
}

Outcome<void> cancel_locked(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const std::string id(job_id);
    // A running owning tool: its run stops it and records the outcome.
    if (auto flag = engine.cleanup_jobs.cancellations.find(id); flag != engine.cleanup_jobs.cancellations.end()) {
        flag->second.cancel();
        return {};
    }
    // as the store answers for a job that has ended
    if (held_end(engine, job_id)) return store_error(ov_store::StoreError::invalid("invalid job transition"));
    if (auto entry = engine.scan_jobs.workers.find(id); entry != engine.scan_jobs.workers.end()) {
        auto worker = entry->second;
        engine.scan_jobs.workers.erase(entry);
        worker->kill();
    }
    auto job = engine.store.job(job_id);
    if (!job) return store_error(job.error());
    OV_TRY(engine.store.transition_job(job_id, ov_store::JobStatus::Cancelled, false));
    if (job->kind == "toolCleanup")
        if (auto r = tool_cleanup::abort_prepared_tool_cleanup(engine.store, job_id,
                                                               "Cancelled before owning-tool execution");
            !r)
            return r;
    discard_photo_members(engine, job_id);
    return {};
}

}  // namespace

// The interrupt goes first and on its own lock: a running grouping holds the
// engine lock and must see it to let go. The two locks are never held together.
Outcome<void> pause(std::string_view job_id, std::string_view reason) {
    photo_jobs::interrupt(job_id, true);
    return contained([&] { return pause_locked(job_id, reason); });
}

Outcome<void> cancel(std::string_view job_id) {
    photo_jobs::interrupt(job_id, false);
    return contained([&] { return cancel_locked(job_id); });
}

}  // namespace ov_ffi::runtime
