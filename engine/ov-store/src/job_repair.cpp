// Jobs whose stored data cannot be settled: listing them whatever their
// records hold, and ending one as failed so that it stops blocking start-up.

#include <nlohmann/json.hpp>

#include "ov_json/value.hpp"
#include "ov_store/job_row.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

// Reads the id from its own column, so a row can be named even when its data does not decode.
constexpr std::string_view kRows = "SELECT id,data FROM jobs ORDER BY rowid";
constexpr std::string_view kRowData = "SELECT data FROM jobs WHERE id=?1";

// What can still be told of a record that does not decode: its kind and
// creation time when those members read as such.
Job salvage(std::string_view id, std::string_view text) {
    // These defaults already form a complete record, so text that is not a JSON object still gives
    // fail_job something it can write.
    Job job{std::string(id), "unknown", JobStatus::Failed, now_ms(), 0};
    auto value = ov_json::parse_value(text, {.max_bytes = text.size()});
    if (!value || !value->is_object()) return job;
    if (auto it = value->find("kind");
        it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        job.kind = it->get<std::string>();
    // A negative, fractional or non-numeric time is ignored and the default stays.
    if (auto it = value->find("created_ms"); it != value->end() && it->is_number_unsigned())
        job.created_ms = it->get<std::uint64_t>();
    return job;
}

}  // namespace

// A record that does not decode does not fail the listing: its error travels inside the JobRow,
// and callers must test record before using it. Only a failure to read the columns ends the call.
Result<std::vector<JobRow>> Store::job_rows() const {
    auto st = impl_->cached(kRows);
    if (!st) return std::unexpected(st.error());
    return sql::collect_rows<JobRow>(*st, [](const sql::Statement& row) -> Result<JobRow> {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto data = row.text(1);
        if (!data) return std::unexpected(data.error());
        return JobRow{std::string(*id), decode_record<Job>(*data)};
    });
}

// Ends a job as failed even when its record cannot be read. A readable record that is already
// terminal is refused; an unreadable one is replaced by what salvage recovers, whatever status its
// text may have held.
Result<Job> Store::fail_job(std::string_view id, std::string_view reason) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    Job job;
    {
        // The block lets go of the reading statement before the same row is updated.
        auto st = sql::prepare(impl_->db, kRowData);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, id); !r) return std::unexpected(r.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(StoreError::not_found(std::string(id)));
        auto data = st->text(0);
        if (!data) return std::unexpected(data.error());
        if (auto record = decode_record<Job>(*data)) {
            if (is_terminal(record->status)) return std::unexpected(StoreError::invalid("invalid job transition"));
            job = std::move(*record);
            // The row's key wins over the id inside the record, so the data written back names the
            // row it is stored in.
            job.id = std::string(id);
        } else {
            job = salvage(id, *data);
        }
    }
    job.status = JobStatus::Failed;
    job.updated_ms = now_ms();
    auto text = write_record(job);
    if (!text) return std::unexpected(text.error());
    // Built as a JSON value because the reason is free text and needs escaping.
    auto payload = canonical(nlohmann::json{{"reason", std::string(reason)}, {"status", "failed"}, {"type", "status"}});
    if (!payload) return std::unexpected(payload.error());
    auto st = sql::prepare(impl_->db, "UPDATE jobs SET data=?2 WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, *text); !r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Part of the same transaction as the update, so a failed status never appears without its
    // event.
    if (auto r = append_event(*impl_, id, *payload); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return job;
}

}  // namespace ov_store
