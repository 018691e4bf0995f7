/*
 * Records a new cleanup job together with the rows that describe it, in one transaction, so a
 * failed insert leaves no half-made job. Both methods check and serialize their input first, then
 * insert the jobs row ahead of the rows whose foreign keys point at it, and commit last. The tool
 * variant also stores a finding and a checkpoint tied to its event; the photo variant stores two
 * events alone.
 */
#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {
// A plain INSERT, not an upsert: preparing a job id that already exists fails on the primary key
// and leaves the earlier job untouched.
constexpr std::string_view kInsertJob = "INSERT INTO jobs(id,data) VALUES (?1,?2)";
constexpr std::string_view kInsertIntent = "INSERT INTO findings(job_id,id,data) VALUES (?1,'intent',?2)";
constexpr std::string_view kInsertCheckpoint = "INSERT INTO checkpoints(job_id,data) VALUES (?1,?2)";

Result<void> run_cached(Store::Impl& s, std::string_view query, std::initializer_list<std::string_view> texts) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    return run_texts(*st, texts);
}
}  // namespace

Result<Job> Store::prepare_tool_job(std::string_view job_id, const nlohmann::json& intent) const {
    auto& s = *impl_;
    if (job_id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    if (!intent.is_object()) return std::unexpected(StoreError::invalid("tool intent must be an object"));
    const std::uint64_t now = now_ms();
    Job job{std::string(job_id), "toolCleanup", JobStatus::Running, now, now};
    auto job_text = write_record(job);
    if (!job_text) return std::unexpected(job_text.error());
    // The id here repeats the 'intent' literal in kInsertIntent; row key and record have to agree.
    auto finding_text = canonical({{"id", "intent"}, {"intent", intent}, {"phase", "executing"}});
    if (!finding_text) return std::unexpected(finding_text.error());
    auto event_text = canonical({{"intent", intent}, {"type", "toolIntent"}});
    if (!event_text) return std::unexpected(event_text.error());

    auto tx = sql::Transaction::begin(s.db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = run_cached(s, kInsertJob, {job_id, *job_text}); !r) return std::unexpected(r.error());
    if (auto r = run_cached(s, kInsertIntent, {job_id, *finding_text}); !r) return std::unexpected(r.error());
    if (auto r = run_cached(s, kInsertEvent, {job_id, *event_text}); !r) return std::unexpected(r.error());
    // events.sequence is the rowid, so this is the number of the event just added. Another insert
    // in between would replace it, which is why the checkpoint comes after.
    const auto sequence = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(s.db));
    const nlohmann::json payload = {{"intent", intent}, {"phase", "executing"}, {"revalidationRequired", true}};
    // Serialized inside the transaction because it needs that sequence; a failure returns before
    // the commit.
    auto checkpoint_text = write_record(Checkpoint{std::string(job_id), sequence, payload, true});
    if (!checkpoint_text) return std::unexpected(checkpoint_text.error());
    if (auto r = run_cached(s, kInsertCheckpoint, {job_id, *checkpoint_text}); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return job;
}

Result<Job> Store::prepare_photo_cleanup_job(std::string_view job_id, const nlohmann::json& intent_event) const {
    auto& s = *impl_;
    if (job_id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    if (!intent_event.is_object()) return std::unexpected(StoreError::invalid("photo deletion intent must be an object"));
    const std::uint64_t now = now_ms();
    Job job{std::string(job_id), "photo_cleanup", JobStatus::Running, now, now};
    auto job_text = write_record(job);
    if (!job_text) return std::unexpected(job_text.error());
    auto event_text = canonical(intent_event);
    if (!event_text) return std::unexpected(event_text.error());
    // Written by hand in the byte order canonical() gives: status before type.
    const std::string status = R"({"status":")" + std::string(status_name(JobStatus::Running)) + R"(","type":"status"})";

    auto tx = sql::Transaction::begin(s.db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = run_cached(s, kInsertJob, {job_id, *job_text}); !r) return std::unexpected(r.error());
    // Insert order sets the sequence numbers, so a reader going by sequence meets the status
    // before the intent.
    if (auto r = run_cached(s, kInsertEvent, {job_id, status}); !r) return std::unexpected(r.error());
    if (auto r = run_cached(s, kInsertEvent, {job_id, *event_text}); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return job;
}

}  // namespace ov_store
