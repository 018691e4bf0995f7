/*
 * Creates jobs, moves them between statuses, and reads them and their events back. A status change
 * writes the whole job record and a status event in one transaction, so the two cannot drift
 * apart. Single-job reads go through the open batch's cached_jobs when there is one. Both ways of
 * reading events share event_page, which bounds the page size and the cursor.
 * recover_interrupted_jobs pauses jobs still marked running and then gives cleanup jobs the chance
 * to finish.
 */
#include <algorithm>
#include <limits>

#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "ov_store/job_row.hpp"
#include "cleanup_journal.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

constexpr std::string_view kJobById = "SELECT data FROM jobs WHERE id=?1";
constexpr std::string_view kAllJobs = "SELECT data FROM jobs ORDER BY rowid";
constexpr std::string_view kEventPage =
    "SELECT sequence,data FROM events WHERE job_id=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3";
// A larger limit is cut to this without an error, so a caller must not take a page shorter than it
// asked for as the end.
constexpr std::uint32_t kMaxPage = 10'000;
// sqlite_sequence remembers the highest number ever given out, even after the rows are deleted,
// but has no entry before the first insert. Each part falls back to 0 because the two-argument MAX
// gives NULL when either argument is NULL.
constexpr std::string_view kLastSequence =
    "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name='events'),0),"
    "COALESCE((SELECT MAX(sequence) FROM events),0))";

// The table of permitted moves. revalidated matters only for going from Paused to Running.
// Terminal statuses fall to the default and cannot be left, and moving to the status a job already
// has is refused too.
bool allowed(JobStatus from, JobStatus to, bool revalidated) {
    using S = JobStatus;
    switch (from) {
        case S::Prepared: return to == S::Running || to == S::Cancelled || to == S::Failed;
        case S::Running: return to == S::Paused || to == S::Cancelled || to == S::Completed || to == S::Failed;
        case S::Paused: return (to == S::Running && revalidated) || to == S::Cancelled || to == S::Failed;
        default: return false;
    }
}

// SQLite integers are signed 64-bit. Cast directly, 18446744073709551615 would become -1 and match
// every event; clamped to 9223372036854775807 it matches none.
std::int64_t bounded_cursor(std::uint64_t after) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(after, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Neither opens a transaction nor appends an event. The callers do both, so that the record and
// its event commit together.
Result<void> update_job(Store::Impl& s, const Job& job) {
    auto text = write_record(job);
    if (!text) return std::unexpected(text.error());
    auto st = sql::prepare(s.db, kUpdateJob);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job.id); !r) return r;
    if (auto r = st->bind(2, *text); !r) return r;
    return st->run();
}

std::string_view status_name(JobStatus s) { return ov_json::enum_name(s); }

bool is_terminal(JobStatus s) {
    return s == JobStatus::Cancelled || s == JobStatus::Completed || s == JobStatus::Failed;
}

Result<Job> Store::create_job(std::string_view id, std::string_view kind) const {
    // An empty kind is refused here, which lets salvage treat an empty stored kind as unreadable.
    if (id.empty() || kind.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    // Taken once, so a new job's two times are equal.
    const std::uint64_t now = now_ms();
    Job job{std::string(id), std::string(kind), JobStatus::Prepared, now, now};
    auto text = write_record(job);
    if (!text) return std::unexpected(text.error());
    auto st = sql::prepare(impl_->db, "INSERT INTO jobs(id,data) VALUES (?1,?2)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, *text); !r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return job;
}

// The record is read after the transaction begins, and straight from the table rather than through
// job(), so the move is judged against the stored status and not a batch's cached copy.
Result<Job> Store::transition_job(std::string_view id, JobStatus to, bool revalidated) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto job = read_record<Job>(*impl_, kJobById, id);
    if (!job) return std::unexpected(job.error());
    if (!allowed(job->status, to, revalidated)) {
        // Being refused here means revalidated was false, so the caller gets an error that says
        // what is missing instead of the general one.
        if (job->status == JobStatus::Paused && to == JobStatus::Running)
            return std::unexpected(StoreError::invalid("resume requires fresh source and checkpoint validation"));
        return std::unexpected(StoreError::invalid("invalid job transition"));
    }
    job->status = to;
    job->updated_ms = now_ms();
    if (auto r = update_job(*impl_, *job); !r) return std::unexpected(r.error());
    // Assembled by hand: the only variable part is an enum name, never text from a caller, so
    // nothing is escaped.
    const std::string payload = R"({"status":")" + std::string(status_name(to)) + R"(","type":"status"})";
    if (auto r = append_event(*impl_, id, payload); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return job;
}

Result<Job> Store::job(std::string_view id) const {
    ObservationState* batch = open_batch(*impl_);
    if (batch) {
        if (auto it = batch->cached_jobs.find(id); it != batch->cached_jobs.end()) return it->second;
    }
    auto job = read_record<Job>(*impl_, kJobById, id);
    if (!job) return job;
    // Only successful reads are cached, so a job that was not found is looked up again next time.
    // The cached copy answers for as long as it stays in the batch.
    if (batch) batch->cached_jobs.emplace(std::string(id), *job);
    return job;
}

Result<std::vector<Job>> Store::jobs() const { return read_many<Job>(*impl_, kAllJobs); }

namespace {

// Runs the page query and hands each row's sequence and stored text to `row`.
template <class OnRow>
Result<void> event_page(Store::Impl& s, std::string_view job_id, std::uint64_t after, std::uint32_t limit,
                        OnRow&& row) {
    // The limit is clamped before the zero test, and a limit of 0 succeeds without running the
    // query or calling row.
    limit = std::min(limit, kMaxPage);
    if (limit == 0) return {};
    auto st = s.cached(kEventPage);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    // The cursor is exclusive: passing the last sequence received continues with the event after
    // it.
    if (auto r = st->bind(2, bounded_cursor(after)); !r) return r;
    if (auto r = st->bind(3, static_cast<std::int64_t>(limit)); !r) return r;
    return sql::each_row(*st, [&](const sql::Statement& at) -> Result<void> {
        auto seq = at.integer(0);
        if (!seq) return std::unexpected(seq.error());
        auto data = at.text(1);
        if (!data) return std::unexpected(data.error());
        return row(*seq, *data);
    });
}

}  // namespace

Result<std::vector<JobEvent>> Store::events(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const {
    std::vector<JobEvent> out;
    auto r = event_page(*impl_, job_id, after, limit, [&](std::int64_t seq, std::string_view data) -> Result<void> {
        // One payload that does not parse fails the whole page; the events collected before it are
        // not returned.
        auto value = ov_json::parse_value(data, {.max_bytes = data.size()});
        if (!value) return std::unexpected(StoreError::serialization(value.error()));
        out.push_back(JobEvent{seq, std::string(job_id), std::move(*value)});
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

Result<std::string> Store::events_json(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const {
    return events_json(job_id, after, limit, {});
}

// Writes the page directly as JSON text and then lists the payloads in unstored as though they had
// been inserted already, under the sequences they would be given next. These payloads are copied
// in as they stand, so they must already be valid JSON.
Result<std::string> Store::events_json(std::string_view job_id, std::uint64_t after, std::uint32_t limit,
                                       const std::vector<std::string>& unstored) const {
    // Quoted once, because every element repeats the same job id.
    std::string quoted_id;
    if (!ov_json::append_quoted(quoted_id, job_id))
        return std::unexpected(StoreError::serialization("job id is not valid UTF-8"));
    std::string out = "[";
    std::uint32_t listed = 0;
    const auto element = [&](std::int64_t seq, std::string_view data) {
        // A length of 1 means only the opening bracket is there, so the first element gets no
        // comma.
        if (out.size() > 1) out.push_back(',');
        out.append(R"({"sequence":)");
        out.append(std::to_string(seq));
        out.append(R"(,"job_id":)");
        out.append(quoted_id);
        out.append(R"(,"payload":)");
        out.append(data);
        out.push_back('}');
        // Counts stored and unstored elements alike, so the limit covers both together.
        ++listed;
    };
    auto r = event_page(*impl_, job_id, after, limit, [&](std::int64_t seq, std::string_view data) -> Result<void> {
        // passed through as stored; only checked, never parsed into a tree
        if (auto ok = ov_json::check_well_formed(data, {.max_bytes = data.size()}); !ok)
            return std::unexpected(StoreError::serialization(ok.error()));
        element(seq, data);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    // Unstored events are added only when the stored ones did not fill the page. On a full page
    // more stored events may follow, and listing later sequences now would move the reader's
    // cursor past them.
    if (!unstored.empty() && listed < std::min(limit, kMaxPage)) {
        // AUTOINCREMENT: the next row takes one past the highest ever given
        auto st = impl_->cached(kLastSequence);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(StoreError::database("query returned no rows"));
        auto last = st->integer(0);
        if (!last) return std::unexpected(last.error());
        for (std::size_t i = 0; i < unstored.size() && listed < std::min(limit, kMaxPage); ++i) {
            // With a last sequence of 120 and two unstored payloads, they get 121 and 122. If
            // after is 121, the first is left out as already seen and only 122 is listed. The
            // number depends on the payload's index, so a skipped one still uses up its sequence.
            const std::int64_t seq = *last + 1 + static_cast<std::int64_t>(i);
            if (seq > bounded_cursor(after)) element(seq, unstored[i]);
        }
    }
    out.push_back(']');
    return out;
}

// Gives 0 for a job without events, which as a cursor means from the beginning. An aggregate query
// yields a row even when nothing matches, so having none is treated as a database error.
Result<std::int64_t> Store::latest_event_sequence(std::string_view job_id) const {
    auto st = sql::prepare(impl_->db, "SELECT COALESCE(MAX(sequence),0) FROM events WHERE job_id=?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::database("query returned no rows"));
    return st->integer(0);
}

// All jobs are handled in one transaction, so a failure on any of them commits none of the
// changes.
Result<void> Store::recover_interrupted_jobs() const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    // A record that does not decode must not keep the store from opening; it
    // is left as it is for the runtime to end (fail_job).
    auto rows = job_rows();
    if (!rows) return std::unexpected(rows.error());
    constexpr std::string_view kRecovered =
        R"({"reason":"interrupted_process","revalidationRequired":true,"status":"paused","type":"status"})";
    for (auto& row : *rows) {
        // Only jobs still marked Running are paused. The others, and rows that do not decode, pass
        // through untouched.
        if (!row.record || row.record->status != JobStatus::Running) continue;
        Job& job = *row.record;
        job.status = JobStatus::Paused;
        job.updated_ms = now_ms();
        if (auto r = update_job(*impl_, job); !r) return r;
        if (auto r = append_event(*impl_, job.id, kRecovered); !r) return r;
    }
    // A cleanup whose last entry was resolved before the process stopped ends now.
    auto again = job_rows();
    if (!again) return std::unexpected(again.error());
    for (const auto& row : *again) {
        // Cleanup jobs are handed over whatever their status, including those just paused above.
        // The work happens inside this transaction, before its commit.
        if (!row.record || row.record->kind != "cleanup") continue;
        if (auto r = finalize_cleanup_tx(*impl_, row.id); !r) return std::unexpected(r.error());
    }
    return tx->commit();
}

// Stores the payload exactly as given, so it must be valid JSON: events parses it and events_json
// copies it into its output. It opens no transaction; callers pair it with the job update in
// theirs.
Result<void> append_event(Store::Impl& s, std::string_view job_id, std::string_view payload_text) {
    auto st = sql::prepare(s.db, "INSERT INTO events(job_id,data) VALUES (?1,?2)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, payload_text); !r) return r;
    return st->run();
}

}  // namespace ov_store
