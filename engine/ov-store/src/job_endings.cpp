/*
 * Ends jobs, and restarts paused filesystem scans, keeping the status, events, findings and
 * checkpoint in step by writing them in one transaction. Both ways of ending go through end_job
 * and differ in the statuses they accept and in whether a checkpoint can be given. The small
 * helpers open no transaction themselves and count on the caller's. A checkpoint takes the
 * sequence of the event inserted just before it as its revision, so that event has to be written
 * first.
 */
#include <algorithm>
#include <span>

#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

constexpr std::string_view kDeleteFindings = "DELETE FROM findings WHERE job_id=?1";

// Appends an event with a statement prepared for this call; its sequence.
Result<std::int64_t> insert_event(Store::Impl& s, std::string_view job_id, const nlohmann::json& payload) {
    auto text = canonical(payload);
    if (!text) return std::unexpected(text.error());
    auto st = sql::prepare(s.db, kInsertEvent);
    if (!st) return std::unexpected(st.error());
    if (auto r = run_texts(*st, {job_id, *text}); !r) return std::unexpected(r.error());
    // This is the rowid of the connection's latest insert, so it has to be read before anything
    // else is inserted.
    return sqlite3_last_insert_rowid(s.db);
}

// The revision is the sequence of an event already inserted in the same transaction, which ties
// the checkpoint to a point in the job's event history.
Result<void> put_checkpoint(Store::Impl& s, std::string_view job_id, std::int64_t revision,
                            const nlohmann::json& payload) {
    auto text = write_record(Checkpoint{std::string(job_id), static_cast<std::uint64_t>(revision), payload, true});
    if (!text) return std::unexpected(text.error());
    auto st = sql::prepare(s.db, kUpsertCheckpoint);
    if (!st) return std::unexpected(st.error());
    return run_texts(*st, {job_id, *text});
}

// Writes back the whole record, not just the status. The job passed in should therefore have been
// read in the current transaction, or newer changes to its other members would be overwritten.
Result<Job> set_status(Store::Impl& s, Job job, JobStatus status) {
    job.status = status;
    job.updated_ms = now_ms();
    auto text = write_record(job);
    if (!text) return std::unexpected(text.error());
    auto st = sql::prepare(s.db, kUpdateJob);
    if (!st) return std::unexpected(st.error());
    if (auto r = run_texts(*st, {job.id, *text}); !r) return std::unexpected(r.error());
    return job;
}

nlohmann::json status_event(JobStatus status) {
    return {{"status", std::string(status_name(status))}, {"type", "status"}};
}

// Ends the job with `events` appended in order (the receipt last), the
// findings written and, when given, the checkpoint at the receipt's sequence,
// all in one transaction. Only a job in one of `from` statuses is ended.
Result<Job> end_job(Store::Impl& s, std::string_view job_id, JobStatus status, std::span<const nlohmann::json> events,
                    const std::vector<FindingWrite>& findings, const std::optional<nlohmann::json>& checkpoint_payload,
                    std::initializer_list<JobStatus> from) {
    // An empty event list is refused because the last event serves as the receipt. An open
    // transaction on the connection is refused as well, since this call begins its own.
    if (!is_terminal(status) || events.empty() || sql::in_transaction(s.db))
        return std::unexpected(StoreError::invalid("terminal receipt requires a closed observation batch"));
    // Checked before the transaction begins, so one empty id turns down the whole call with
    // nothing written.
    for (const auto& [id, value] : findings)
        if (id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));

    auto tx = sql::Transaction::begin(s.db);
    if (!tx) return std::unexpected(tx.error());
    auto job = read_record<Job>(s, kSelectJob, job_id);
    if (!job) return std::unexpected(job.error());
    // The status comes from the record just read inside the transaction, so a job that has already
    // ended is refused here instead of being ended twice.
    if (std::find(from.begin(), from.end(), job->status) == from.end())
        return std::unexpected(StoreError::not_accepting());
    std::int64_t receipt_sequence = 0;
    for (const nlohmann::json& event : events) {
        auto sequence = insert_event(s, job_id, event);
        if (!sequence) return std::unexpected(sequence.error());
        // After the loop this holds the sequence of the last event. If three events get 41, 42 and
        // 43, the checkpoint is written with revision 43.
        receipt_sequence = *sequence;
    }
    if (!findings.empty()) {
        auto st = sql::prepare(s.db, kUpsertFinding);
        if (!st) return std::unexpected(st.error());
        for (const auto& [id, value] : findings) {
            auto text = canonical(value);
            if (!text) return std::unexpected(text.error());
            if (auto r = run_texts(*st, {job_id, id, *text}); !r) return std::unexpected(r.error());
        }
    }
    if (checkpoint_payload)
        if (auto r = put_checkpoint(s, job_id, receipt_sequence, *checkpoint_payload); !r)
            return std::unexpected(r.error());
    auto ended = set_status(s, std::move(*job), status);
    if (!ended) return ended;
    // Appended after the receipt and the checkpoint, so the status event always has a higher
    // sequence than the checkpoint's revision.
    if (auto r = insert_event(s, job_id, status_event(status)); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return ended;
}

}  // namespace

// Accepts a paused job as well as a running one. The receipt is the only event passed on, as a
// span of one over the caller's object.
Result<Job> Store::finalize_job_with_receipt(std::string_view job_id, JobStatus status, const nlohmann::json& receipt,
                                             const std::vector<FindingWrite>& findings,
                                             const std::optional<nlohmann::json>& checkpoint_payload) const {
    return end_job(*impl_, job_id, status, std::span(&receipt, 1), findings, checkpoint_payload,
                   {JobStatus::Running, JobStatus::Paused});
}

// Accepts only a running job and writes no checkpoint. The last element of events takes the place
// of the receipt, so an empty list is an error.
Result<Job> Store::finish_running_job(std::string_view job_id, JobStatus status,
                                      const std::vector<nlohmann::json>& events,
                                      const std::vector<FindingWrite>& findings) const {
    return end_job(*impl_, job_id, status, events, findings, std::nullopt, {JobStatus::Running});
}

// Sets a paused filesystem job running again from the beginning: its findings are deleted, the
// payload becomes the new checkpoint, and the event tells readers that a fresh enumeration
// follows. It checks the status itself instead of going through transition_job, because all of
// this must commit together.
Result<Job> Store::restart_filesystem_scan(std::string_view job_id, const nlohmann::json& payload) const {
    auto& s = *impl_;
    auto tx = sql::Transaction::begin(s.db);
    if (!tx) return std::unexpected(tx.error());
    auto job = read_record<Job>(s, kSelectJob, job_id);
    if (!job) return std::unexpected(job.error());
    if (job->kind != "filesystem" || job->status != JobStatus::Paused || !payload.is_object())
        return std::unexpected(
            StoreError::invalid("filesystem restart requires a paused job and revalidated checkpoint"));
    {
        // The old findings go in the same transaction as the change to Running, so a failure
        // further down leaves the paused job with its findings.
        auto st = sql::prepare(s.db, kDeleteFindings);
        if (!st) return std::unexpected(st.error());
        if (auto r = run_texts(*st, {job_id}); !r) return std::unexpected(r.error());
    }
    const nlohmann::json restart = {
        {"jobId", job_id}, {"requiresFreshEnumeration", true}, {"type", "filesystemResumeStarted"}};
    auto sequence = insert_event(s, job_id, restart);
    if (!sequence) return std::unexpected(sequence.error());
    // Uses the restart event's sequence as revision, which is why the event is inserted first.
    if (auto r = put_checkpoint(s, job_id, *sequence, payload); !r) return std::unexpected(r.error());
    auto running = set_status(s, std::move(*job), JobStatus::Running);
    if (!running) return running;
    if (auto r = insert_event(s, job_id, status_event(JobStatus::Running)); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return running;
}

}  // namespace ov_store
