// The engine as host of its worker runs: their registration, the intake of
// their batches and their end.
#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/held_ends.hpp"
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
// full-disk or I/O error), which alone may take the reserve's words, and
// `full` when it was a full disk, which takes them whatever the reserve.
struct BatchFailure {
    std::string text;
    bool disk = false;
    bool full = false;
};

BatchFailure store_failure(const ov_store::StoreError& error) {
    return {error.display(), error.disk_failure(), error.disk_full()};
}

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
            const bool full = ov_store::StoreError::disk_full_text(r.error());
            return std::unexpected(BatchFailure{std::move(r.error()), disk, full});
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

const std::string* text_member(const json& value, const char* key) {
    const auto it = value.is_object() ? value.find(key) : value.end();
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The path a walk event reports; none for the other events.
const std::string* walk_path(const json& event) {
    const std::string* type = text_member(event, "type");
    if (!type) return nullptr;
    if (*type == "skipped" || *type == "snapshot") return text_member(event, "path");
    if (*type != "file" && *type != "directory") return nullptr;
    const auto file = event.find("file");
    return file != event.end() ? text_member(*file, "path") : nullptr;
}

// Hashing begins once the walk has visited every root.
bool ends_walk(const json& event) {
    const std::string* type = text_member(event, "type");
    const std::string* phase = text_member(event, "phase");
    return type && *type == "phase" && phase && *phase == "duplicates";
}

// The root that holds `path`: the first at or after `from` (roots are walked
// in order), else the first of all; none when no root holds it.
std::optional<std::size_t> root_holding(std::string_view path, const std::vector<std::string>& roots,
                                        std::size_t from) {
    for (std::size_t pass = 0; pass < 2; ++pass)
        for (std::size_t i = pass == 0 ? from : 0; i < roots.size(); ++i)
            if (ov_base::paths::under_or_at(path, roots[i])) return i;
    return std::nullopt;
}

// Where the stored `values` leave the walk: at the root of their last path.
void advance(WalkProgress& walk, const std::vector<json>& values, const std::vector<std::string>& roots) {
    if (walk.ended) return;
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (ends_walk(*it)) {
            walk.ended = true;
            return;
        }
        if (const std::string* path = walk_path(*it)) {
            if (auto root = root_holding(*path, roots, walk.root)) walk.root = *root;
            return;
        }
    }
}

bool offered(const json& finding) {
    const std::string* action = text_member(finding, "action");
    return action && (*action == "trash" || *action == "tool");
}

// The roots a stop leaves not fully checked. During the walk: the root it
// was in (where the batch that was not stored begins, else where the stored
// ones end) and every root after it, but a root whose own snapshot came was
// walked whole. Once hashing began: every root, for their duplicates are not
// all known, but one offered whole for cleanup, which they do not touch.
std::vector<std::string> unfinished_roots(const ov_store::Store& store, std::string_view job_id,
                                          const ScanContext& context, const std::vector<json>& unstored) {
    WalkProgress walk = context.walk;
    for (const json& event : unstored) {
        if (walk.ended) break;
        if (ends_walk(event)) {
            walk.ended = true;
        } else if (const std::string* path = walk_path(event)) {
            if (auto root = root_holding(*path, context.roots, walk.root)) walk.root = *root;
            break;
        }
    }
    std::vector<std::string> roots;
    for (std::size_t i = walk.ended ? 0 : walk.root; i < context.roots.size(); ++i) {
        const std::string& root = context.roots[i];
        auto found = store.finding(job_id, worker_events::path_id(root));
        if (found && *found) {
            const json& finding = **found;
            const auto snapshot = finding.find("snapshot");
            const bool whole = snapshot != finding.end() && !snapshot->is_null();
            if (walk.ended ? offered(finding) : whole) continue;
        }
        roots.push_back(root);
    }
    return roots;
}

// Below the reserve a scan ends the way the walk's own budget ends one: the
// worker stops, each root it left not fully checked is a skipped area with
// the reason and the issue kind "failed", and the job completes with its
// coverage incomplete and everything it stored, which can then be cleaned up
// and restored. Only what ends the job is written, in one transaction; when
// the disk refuses even that, the end is held until it takes it
// (held_ends.hpp), and reads as the job's end meanwhile. `unstored`, the
// batch that was not stored, shows where the walk was. The sentence ends the
// run: worker_finished then finds the job ended.
Outcome<void> stop_at_reserve(Engine& engine, std::string_view job_id, ScanContext& context,
                              ReserveShortfall shortfall, const std::vector<json>& unstored) {
    if (auto worker = engine.scan_jobs.workers.find(std::string(job_id));
        worker != engine.scan_jobs.workers.end() && worker->second)
        worker->second->kill();
    const bool kept = stored_any_finding(engine.store, job_id);
    const std::string sentence =
        disk_reserve_message("scan", shortfall, kept ? StopKept::cleanable : StopKept::nothing);
    const std::vector<std::string> unfinished = unfinished_roots(engine.store, job_id, context, unstored);
    std::vector<json> ending;
    worker_events::Updates findings;
    for (const std::string& root : unfinished) {
        // shown where the window lists areas it could not check
        ending.push_back(
            worker_line(job_id, ov_scan::EventData{ov_scan::EventData::Skipped{.path = root, .reason = sentence}}));
        // as ingestion records a skipped area; a summary that cannot be read stays as it is
        (void)worker_events::omit_covered_root_summary(engine.store, job_id, root, context.roots, findings);
        json area = worker_events::skipped_finding(root, sentence);
        // the disk kept it out, not the user's permission: nothing sends it to scan access
        area["issueKind"] = "failed";
        findings.emplace_back(worker_events::path_id(root), std::move(area));
    }
    // the worker's own counts never came; the summary only says what is missing
    ending.push_back(worker_line(
        job_id, ov_scan::EventData{ov_scan::EventData::Finished{
                    .summary = {.skipped = unfinished.size(), .cancelled = false, .coverage_complete = false}}}));
    // the sentence rides on the completion for the window's banner
    ending.push_back(json{{"jobId", job_id}, {"message", sentence}, {"type", "complete"}});
    auto ended = end_running_job(engine, job_id, ov_store::JobStatus::Completed, ending, findings);
    if (ended) return refuse(sentence);
    if (ended.error().kind == ov_store::StoreError::NotAcceptingObservations)
        return refuse("Job is inactive");  // paused or cancelled meanwhile: that stands
    // worker_finished fails the job with this: a failed scan cannot be cleaned up
    return refuse(disk_reserve_message("scan", shortfall, kept ? StopKept::not_cleanable : StopKept::nothing));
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
    // its end is held for the disk: it has ended, as the store will say
    if (held_end(engine, job_id)) return refuse("Job is inactive");
    // the scan ends here, everything before this batch kept, rather than
    // take the room the user needs to clean up
    if (auto shortfall = below_disk_reserve(engine, job_id))
        return stop_at_reserve(engine, job_id, context, *shortfall, taken);
    auto stored = record_values(engine, job_id, context, taken);
    if (stored) {
        advance(context.walk, taken, context.roots);
        return {};
    }
    if (stored.error().disk) {
        // another program filled the disk meanwhile: the same stop
        if (auto shortfall = below_disk_reserve(engine, job_id))
            return stop_at_reserve(engine, job_id, context, *shortfall, taken);
        // a disk with no room at all stops the scan whatever the reserve
        // (none set, or more free than it); its sentence names no reserve
        if (stored.error().full)
            return stop_at_reserve(engine, job_id, context,
                                   ReserveShortfall{database_free_bytes(engine).value_or(0), 0}, taken);
    }
    // every other refusal keeps its own words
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
    // a stop whose end the disk has not taken yet has ended all the same
    if (held_end(engine, job_id)) return;
    auto job = engine.store.job(job_id);
    if (!job || job->status != ov_store::JobStatus::Running) return;
    json final_event = error ? json{{"jobId", job_id}, {"message", *error}, {"type", "error"}}
                             : json{{"jobId", job_id}, {"type", "complete"}};
    // the final event and the status change land together, or are held
    // together until the disk takes them
    auto ended = end_running_job(engine, job_id, error ? ov_store::JobStatus::Failed : ov_store::JobStatus::Completed,
                                 {final_event}, {});
    if (ended || ended.error().kind == ov_store::StoreError::NotAcceptingObservations) return;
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
