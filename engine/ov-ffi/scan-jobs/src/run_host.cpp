// The engine as host of its worker runs: their registration, the intake of
// their batches and their end.
#include <nlohmann/json.hpp>

#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_scan/records.hpp"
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

// Why a batch was not stored; `disk` when the disk refused it (SQLite's
// full-disk or I/O error), which alone may take the reserve's words.
struct BatchFailure {
    std::string text;
    bool disk = false;
};

BatchFailure store_failure(const ov_store::StoreError& error) { return {error.display(), error.disk_failure()}; }

// Records `values` in one observation batch: all of them or none.
std::expected<void, BatchFailure> record_values(Engine& engine, std::string_view job_id, ScanContext& context,
                                                const std::vector<json>& values) {
    if (auto r = engine.store.begin_observation_batch(); !r) return std::unexpected(store_failure(r.error()));
    worker_events::BatchIngest batch(engine.store, job_id, context.roots, context.home, context.history,
                                     &context.policy);
    batch.prepare(values);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto r = batch.ingest(values[i], i + 1 == values.size()); !r) {
            (void)engine.store.rollback_observation_batch();
            const bool disk = ov_store::StoreError::disk_failure_text(r.error());
            return std::unexpected(BatchFailure{std::move(r.error()), disk});
        }
    }
    if (auto r = engine.store.commit_observation_batch(); !r) {
        // an open batch would refuse every later batch and receipt
        (void)engine.store.rollback_observation_batch();
        return std::unexpected(store_failure(r.error()));
    }
    return {};
}

bool stored_any_finding(const ov_store::Store& store, std::string_view job_id) {
    bool any = false;
    const auto read = store.each_finding(job_id, [&](const json&) {
        any = true;
        return false;
    });
    return any || !read;  // unread: do not claim that nothing is kept
}

// One event as the worker writes it.
json worker_line(std::string_view job_id, ov_scan::EventData data) {
    const ov_scan::ScanEvent event{.protocol_version = 1, .job_id = std::string(job_id), .elapsed_ms = 0,
                                   .data = std::move(data)};
    auto text = ov_scan::write_event(event);
    return text ? json::parse(*text, nullptr, false) : json();
}

// Below the reserve a scan ends the way the walk's own budget ends one: the
// worker stops, one skipped area carries the reason, and the job completes
// with its coverage incomplete and everything it stored, which can then be
// cleaned up and restored. Only what ends the job is written. The sentence
// ends the run: worker_finished then finds the job completed, or fails it
// with the sentence when even this could not be stored.
Outcome<void> stop_at_reserve(Engine& engine, std::string_view job_id, ScanContext& context,
                              ReserveShortfall shortfall) {
    if (auto worker = engine.scan_jobs.workers.find(std::string(job_id));
        worker != engine.scan_jobs.workers.end() && worker->second)
        worker->second->kill();
    const std::string sentence = disk_reserve_message("scan", shortfall, stored_any_finding(engine.store, job_id));
    std::vector<json> ending;
    // shown where the window lists areas it could not check: the scan's own folder
    if (!context.roots.empty())
        ending.push_back(worker_line(job_id, ov_scan::EventData{ov_scan::EventData::Skipped{
                                                 .path = context.roots.front(), .reason = sentence}}));
    // the worker's own counts never came; the summary only says what is missing
    ending.push_back(worker_line(
        job_id, ov_scan::EventData{ov_scan::EventData::Finished{
                    .summary = {.skipped = ending.size(), .cancelled = false, .coverage_complete = false}}}));
    if (record_values(engine, job_id, context, ending)) {
        // the sentence rides on the completion for the window's banner
        const json complete = {{"jobId", job_id}, {"message", sentence}, {"type", "complete"}};
        (void)engine.store.finalize_job_with_receipt(job_id, ov_store::JobStatus::Completed, complete, {},
                                                     std::nullopt);
    }
    return refuse(sentence);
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
    if (auto shortfall = below_disk_reserve(engine, job_id)) return stop_at_reserve(engine, job_id, context, *shortfall);
    auto stored = record_values(engine, job_id, context, taken);
    if (stored) return {};
    // another program filled the disk meanwhile: the same stop; every other
    // refusal keeps its own words
    if (stored.error().disk)
        if (auto shortfall = below_disk_reserve(engine, job_id))
            return stop_at_reserve(engine, job_id, context, *shortfall);
    return std::unexpected(std::move(stored.error().text));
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
