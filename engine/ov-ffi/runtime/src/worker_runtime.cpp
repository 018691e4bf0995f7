// Pause and cancel of a worker run through the registry.
#include <nlohmann/json.hpp>

#include "engine.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

using nlohmann::json;

// Stops a job so that its status becomes Paused: the photo interrupt is set first, then, under the
// engine lock, photo members are dropped, the worker killed and the status stored.
Outcome<void> pause(std::string_view job_id) {
    // Marked before the lock: a grouping that holds it sees the mark.
    photo_jobs::interrupt(job_id, true);
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    discard_photo_members(engine, job_id);
    // The entry stays in the registry after the kill, unlike in cancel, which erases it. A job
    // without a worker just moves on to the status change.
    if (auto entry = engine.workers.find(std::string(job_id)); entry != engine.workers.end()) entry->second->kill();
    // A refused transition is returned as the store's text, with the worker already killed by
    // then.
    if (auto r = engine.store.transition_job(job_id, ov_store::JobStatus::Paused, false); !r)
        return std::unexpected(r.error().display());
    return {};
}

Outcome<void> cancel(std::string_view job_id) {
    photo_jobs::interrupt(job_id, false);
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    discard_photo_members(engine, job_id);
    // A running owning tool: its run stops it and records the outcome.
    if (auto flag = engine.cancellations.find(std::string(job_id)); flag != engine.cancellations.end()) {
        // Returning here leaves the stored status untouched, so the transition to Cancelled below
        // is not made.
        flag->second.cancel();
        return {};
    }
    if (auto entry = engine.workers.find(std::string(job_id)); entry != engine.workers.end()) {
        // Copied out first, because erasing invalidates the iterator that the kill would otherwise
        // go through.
        auto worker = entry->second;
        engine.workers.erase(entry);
        worker->kill();
    }
    auto cancelled = engine.store.transition_job(job_id, ov_store::JobStatus::Cancelled, false);
    if (!cancelled) return std::unexpected(cancelled.error().display());
    // Only this kind has a further step, whose result becomes the answer although the job is
    // already Cancelled.
    if (cancelled->kind == "toolCleanup")
        return tool_cleanup::abort_prepared_tool_cleanup(engine.store, job_id,
                                                         "Cancelled before owning-tool execution");
    return {};
}

}  // namespace ov_ffi::runtime
