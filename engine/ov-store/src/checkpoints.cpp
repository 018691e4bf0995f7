/*
 * Reads a job's checkpoint and records a worker event together with its findings and an optional
 * checkpoint. Recording checks the job and the event first, then writes under a savepoint; the new
 * event's row id becomes the checkpoint's sequence and the result. Without an open batch all rows
 * go to the tables in that savepoint. With one, only the event row does, and the rest is handed to
 * the batch's memory, where checkpoint looks before it reads the table.
 */
#include <type_traits>

#include "observation_state.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

constexpr std::string_view kCheckpointByJob = "SELECT data FROM checkpoints WHERE job_id=?1";

// The savepoint of one call, on cached statements: it runs once per worker event.
class CallSavepoint {
public:
    explicit CallSavepoint(Store::Impl& s) : s_(s) {}
    CallSavepoint(const CallSavepoint&) = delete;
    CallSavepoint& operator=(const CallSavepoint&) = delete;
    // Acts only between a successful begin and a successful release, so an early return in between
    // undoes the call. ROLLBACK TO leaves the savepoint on SQLite's stack, which is why RELEASE
    // follows.
    ~CallSavepoint() {
        if (!open_) return;
        // undo the call's rows, then drop the savepoint; errors here have no one to go to
        (void)step("ROLLBACK TO record_batch");
        (void)step("RELEASE record_batch");
    }
    Result<void> begin() {
        if (auto r = step("SAVEPOINT record_batch"); !r) return r;
        open_ = true;
        return {};
    }
    // With no transaction around it, releasing the outermost savepoint is a commit and can fail;
    // open_ then stays true and the destructor undoes the rows.
    Result<void> release() {
        if (auto r = step("RELEASE record_batch"); !r) return r;
        open_ = false;
        return {};
    }

private:
    Result<void> step(std::string_view statement) {
        auto st = s_.cached(statement);
        if (!st) return std::unexpected(st.error());
        return st->run();
    }
    Store::Impl& s_;
    bool open_ = false;
};

}  // namespace

Result<std::optional<Checkpoint>> Store::checkpoint(std::string_view job_id) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (batch) {
        if (auto it = batch->pending_checkpoints.find(job_id); it != batch->pending_checkpoints.end())
            return std::optional<Checkpoint>(it->second);
        // The view also remembers that a job has no checkpoint, so an empty optional here is an
        // answer and spares the query.
        if (auto it = batch->checkpoint_view.find(job_id); it != batch->checkpoint_view.end()) return it->second;
    }
    std::optional<Checkpoint> answer;
    {
        auto st = s.cached(kCheckpointByJob);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto text = st->text(0);
            if (!text) return std::unexpected(text.error());
            auto rec = decode_record<Checkpoint>(*text);
            if (!rec) return std::unexpected(rec.error());
            answer = std::move(*rec);
        }
    }
    // Kept only within a batch, whose write lock stops other connections from changing the row;
    // put_checkpoint erases the entry when the batch itself writes a new one.
    if (batch) batch->checkpoint_view.emplace(std::string(job_id), answer);
    return answer;
}

namespace {

// Both forms of record_batch: `Findings` and `Payload` are moved from when
// they are rvalues, copied otherwise.
template <class Findings, class Payload>
Result<std::int64_t> record(const Store& store, Store::Impl& s, std::string_view job_id, const nlohmann::json& event,
                            Findings&& findings, Payload&& checkpoint_payload) {
    constexpr bool kMove = !std::is_lvalue_reference_v<Findings>;
    // A batch whose transaction the database ended takes nothing more: its
    // earlier events are gone, so accepting this one would report a lost write.
    if (s.batch && !sql::in_transaction(s.db)) {
        s.batch.reset();
        return std::unexpected(StoreError::database("observation batch was ended by the database"));
    }
    auto job = store.job(job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != JobStatus::Running) return std::unexpected(StoreError::not_accepting());
    auto event_text = canonical(event);
    if (!event_text) return std::unexpected(event_text.error());
    ObservationState* batch = s.batch ? &*s.batch : nullptr;
    for (const auto& [id, value] : findings)
        if (id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    std::vector<std::string> finding_texts;
    // Turned to text before the savepoint opens, so a value that cannot be written fails before
    // any row exists. In a batch this waits until commit.
    if (!batch) {
        finding_texts.reserve(findings.size());
        for (const auto& [id, value] : findings) {
            auto text = canonical(value);
            if (!text) return std::unexpected(text.error());
            finding_texts.push_back(std::move(*text));
        }
    }

    // Nests inside an open batch, so a failed call leaves none of its rows
    // and the batch keeps its earlier work.
    CallSavepoint savepoint(s);
    if (auto r = savepoint.begin(); !r) return std::unexpected(r.error());
    std::int64_t sequence = 0;
    {
        auto st = s.cached(kInsertEvent);
        if (!st) return std::unexpected(st.error());
        if (auto r = run_texts(*st, {job_id, *event_text}); !r) return std::unexpected(r.error());
        // Read before the findings are written, as a later insert on this connection could replace
        // it. If the event gets row 42, the checkpoint's sequence and the returned value are both
        // 42.
        sequence = sqlite3_last_insert_rowid(s.db);
    }
    if (!batch && !findings.empty()) {
        auto st = s.cached(kUpsertFinding);
        if (!st) return std::unexpected(st.error());
        for (std::size_t i = 0; i < findings.size(); ++i)
            if (auto r = run_texts(*st, {job_id, findings[i].first, finding_texts[i]}); !r)
                return std::unexpected(r.error());
    }
    std::optional<Checkpoint> made;
    if (checkpoint_payload) {
        made = Checkpoint{std::string(job_id), static_cast<std::uint64_t>(sequence),
                          std::forward<Payload>(checkpoint_payload).value(), true};
        if (!batch) {
            auto text = write_record(*made);
            if (!text) return std::unexpected(text.error());
            auto st = s.cached(kUpsertCheckpoint);
            if (!st) return std::unexpected(st.error());
            if (auto r = run_texts(*st, {job_id, *text}); !r) return std::unexpected(r.error());
        }
    }
    // The release comes before the batch's memory changes, because the savepoint can undo rows but
    // not a put_finding or put_checkpoint.
    if (auto r = savepoint.release(); !r) return std::unexpected(r.error());

    if (batch) {
        for (auto& [id, value] : findings) {
            if constexpr (kMove)
                batch->put_finding(job_id, id, std::move(value));
            else
                batch->put_finding(job_id, id, value);
        }
        if (made) batch->put_checkpoint(std::move(*made));
    }
    return sequence;
}

}  // namespace

Result<std::int64_t> Store::record_batch(std::string_view job_id, const nlohmann::json& event,
                                         const std::vector<FindingWrite>& findings,
                                         const std::optional<nlohmann::json>& checkpoint_payload) const {
    return record(*this, *impl_, job_id, event, findings, checkpoint_payload);
}

Result<std::int64_t> Store::record_batch(std::string_view job_id, const nlohmann::json& event,
                                         std::vector<FindingWrite>&& findings,
                                         std::optional<nlohmann::json>&& checkpoint_payload) const {
    // The finding values are really moved from only when a batch is open; without one they are
    // just read and stay as they were, while the payload is moved from in both cases.
    return record(*this, *impl_, job_id, event, std::move(findings), std::move(checkpoint_payload));
}

}  // namespace ov_store
