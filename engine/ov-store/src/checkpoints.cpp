#include "observation_state.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {
constexpr std::string_view kCheckpointByJob = "SELECT data FROM checkpoints WHERE job_id=?1";
}  // namespace

Result<std::optional<Checkpoint>> Store::checkpoint(std::string_view job_id) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (batch) {
        if (auto it = batch->pending_checkpoints.find(job_id); it != batch->pending_checkpoints.end())
            return std::optional<Checkpoint>(it->second);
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
    if (batch) batch->checkpoint_view.emplace(std::string(job_id), answer);
    return answer;
}

Result<std::int64_t> Store::record_batch(std::string_view job_id, const nlohmann::json& event,
                                         const std::vector<FindingWrite>& findings,
                                         const std::optional<nlohmann::json>& checkpoint_payload) const {
    auto& s = *impl_;
    // A batch whose transaction the database ended takes nothing more: its
    // earlier events are gone, so accepting this one would report a lost write.
    if (s.batch && !sql::in_transaction(s.db)) {
        s.batch.reset();
        return std::unexpected(StoreError::database("observation batch was ended by the database"));
    }
    auto job = this->job(job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != JobStatus::Running) return std::unexpected(StoreError::not_accepting());
    auto event_text = canonical(event);
    if (!event_text) return std::unexpected(event_text.error());
    ObservationState* batch = s.batch ? &*s.batch : nullptr;
    for (const auto& [id, value] : findings)
        if (id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    std::vector<std::string> finding_texts;
    if (!batch) {
        finding_texts.reserve(findings.size());
        for (const auto& [id, value] : findings) {
            auto text = canonical(value);
            if (!text) return std::unexpected(text.error());
            finding_texts.push_back(std::move(*text));
        }
    }

    auto savepoint = sql::Savepoint::begin(s.db, "record_batch");
    if (!savepoint) return std::unexpected(savepoint.error());
    std::int64_t sequence = 0;
    {
        auto st = s.cached(kInsertEvent);
        if (!st) return std::unexpected(st.error());
        if (auto r = run_texts(*st, {job_id, *event_text}); !r) return std::unexpected(r.error());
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
        made = Checkpoint{std::string(job_id), static_cast<std::uint64_t>(sequence), *checkpoint_payload, true};
        if (!batch) {
            auto text = write_record(*made);
            if (!text) return std::unexpected(text.error());
            auto st = s.cached(kUpsertCheckpoint);
            if (!st) return std::unexpected(st.error());
            if (auto r = run_texts(*st, {job_id, *text}); !r) return std::unexpected(r.error());
        }
    }
    if (auto r = savepoint->release(); !r) return std::unexpected(r.error());

    if (batch) {
        for (const auto& [id, value] : findings) batch->put_finding(job_id, id, value);
        if (made) batch->put_checkpoint(std::move(*made));
    }
    return sequence;
}

}  // namespace ov_store
