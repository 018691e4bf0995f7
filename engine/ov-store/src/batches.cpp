/*
 * Keeps the writes of an observation batch in memory and opens, commits and rolls back the batch.
 * Pending findings and checkpoints are keyed so that a later write of the same one replaces the
 * earlier, and they reach the tables only at commit. Two side indexes, on identity text and on the
 * path of actionable findings, change together with the pending findings, so lookups by either
 * need no scan. The state is valid only while the connection's transaction is open, which
 * open_batch checks before handing it out.
 */
#include "finding_values.hpp"
#include "observation_state.hpp"
#include "ov_json/shallow.hpp"
#include "ov_json/value.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

using IndexKey = std::tuple<std::string_view, std::string_view, std::string_view>;

void unindex(SideIndex& index, std::string_view job_id, std::string_view text, std::string_view id) {
    if (auto it = index.find(IndexKey(job_id, text, id)); it != index.end()) index.erase(it);
}

// Whether the job has an entry in [lower, upper) of the index's middle column.
bool any_in(const SideIndex& index, std::string_view job_id, std::string_view lower, std::string_view upper) {
    // Entries sort by job, text and id, and the empty id sorts first, so this lands on the first
    // text at or after lower and one look decides. With lower "/a/" and upper "/a0", "/a/b" is
    // inside, while a first hit of "/b" means there is none.
    auto it = index.lower_bound(IndexKey(job_id, lower, std::string_view()));
    return it != index.end() && std::get<0>(*it) == job_id && std::string_view(std::get<1>(*it)) < upper;
}

}  // namespace

void ObservationState::put_finding(std::string_view job_id, std::string_view id, nlohmann::json value) {
    PendingFinding entry;
    // a finding read within the batch may hold its identity as canonical text
    if (const nlohmann::json* identity = member(value, "identity");
        identity && (ov_json::is_object_value(*identity) || ov_json::is_array_value(*identity))) {
        // A value that cannot be written cannot match either: the commit fails on it.
        if (auto text = ov_json::dump(*identity)) entry.identity = std::move(*text);
    }
    // Worked out before the next line moves value away.
    entry.actionable = ov_store::actionable(value);
    entry.value = std::move(value);

    auto it = pending_findings.find(FindingKeyView{job_id, id});
    if (it == pending_findings.end()) {
        it = pending_findings.emplace(FindingKey{std::string(job_id), std::string(id)}, PendingFinding{}).first;
    } else {
        // The old index entries must go before the new entry overwrites this one, because their
        // texts are read from it; left behind, they would report an identity or path the finding
        // no longer has.
        const PendingFinding& old = it->second;
        if (!old.identity.empty()) unindex(by_identity, job_id, old.identity, id);
        if (old.actionable) unindex(actionable, job_id, member(old.value, "path")->get_ref<const std::string&>(), id);
    }
    it->second = std::move(entry);
    const PendingFinding& now = it->second;
    if (!now.identity.empty()) by_identity.emplace(std::string(job_id), now.identity, std::string(id));
    if (now.actionable)
        actionable.emplace(std::string(job_id), member(now.value, "path")->get_ref<const std::string&>(),
                           std::string(id));
    // shadowed from now on
    if (auto v = finding_view.find(FindingKeyView{job_id, id}); v != finding_view.end()) finding_view.erase(v);
}

void ObservationState::put_checkpoint(Checkpoint checkpoint) {
    if (auto it = checkpoint_view.find(checkpoint.job_id); it != checkpoint_view.end()) checkpoint_view.erase(it);
    auto it = pending_checkpoints.find(checkpoint.job_id);
    if (it == pending_checkpoints.end()) {
        // Copied first, since moving the checkpoint may empty its job_id.
        std::string key = checkpoint.job_id;
        pending_checkpoints.emplace(std::move(key), std::move(checkpoint));
    } else {
        it->second = std::move(checkpoint);
    }
}

const PendingFinding* ObservationState::pending(std::string_view job_id, std::string_view id) const {
    auto it = pending_findings.find(FindingKeyView{job_id, id});
    return it == pending_findings.end() ? nullptr : &it->second;
}

bool ObservationState::pending_identity(std::string_view job_id, std::string_view identity_text) const {
    auto it = by_identity.lower_bound(IndexKey(job_id, identity_text, std::string_view()));
    return it != by_identity.end() && std::get<0>(*it) == job_id && std::get<1>(*it) == identity_text;
}

bool ObservationState::pending_actionable(std::string_view job_id, std::string_view lower,
                                          std::string_view upper) const {
    return any_in(actionable, job_id, lower, upper);
}

// SQLite can end a transaction by itself after some errors, such as a full disk. The pending
// writes then have no transaction to belong to, so the state is dropped and the caller sees no
// batch.
ObservationState* open_batch(Store::Impl& s) {
    if (!s.batch) return nullptr;
    if (!sql::in_transaction(s.db)) {
        s.batch.reset();
        return nullptr;
    }
    return &*s.batch;
}

Result<void> run_texts(sql::Statement& st, std::initializer_list<std::string_view> texts) {
    sqlite3_reset(st.get());
    sqlite3_clear_bindings(st.get());
    int index = 1;
    for (std::string_view t : texts)
        if (auto r = st.bind(index++, t); !r) return r;
    return st.run();
}

// IMMEDIATE takes the write lock at once, so a competing writer makes this call fail and not an
// event halfway through the batch. The check asks the connection, so a transaction opened for
// another purpose also refuses a batch.
Result<void> Store::begin_observation_batch() const {
    auto& s = *impl_;
    if (sql::in_transaction(s.db)) return std::unexpected(StoreError::invalid("observation batch already open"));
    if (auto r = sql::exec(s.db, "BEGIN IMMEDIATE"); !r) return r;
    s.batch.emplace();
    return {};
}

Result<void> Store::commit_observation_batch() const {
    auto& s = *impl_;
    // Only the batch's own state lets commit end a transaction: any other one
    // (a grouping run) is not ours to end.
    ObservationState* batch = open_batch(s);
    if (!batch) return std::unexpected(StoreError::invalid("no observation batch open"));

    // A failure from here on gives up the whole batch, with the event rows already written in its
    // transaction. ROLLBACK is sent only if the transaction survived the error, since SQLite
    // reports an error when none is active.
    const auto fail = [&](StoreError e) -> Result<void> {
        if (sql::in_transaction(s.db)) sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
        s.batch.reset();
        return std::unexpected(std::move(e));
    };
    if (!batch->pending_findings.empty()) {
        auto st = s.cached(kUpsertFinding);
        if (!st) return fail(st.error());
        for (const auto& [key, entry] : batch->pending_findings) {
            auto text = canonical(entry.value);
            if (!text) return fail(text.error());
            if (auto r = run_texts(*st, {key.job_id, key.id, *text}); !r) return fail(r.error());
        }
    }
    if (!batch->pending_checkpoints.empty()) {
        auto st = s.cached(kUpsertCheckpoint);
        if (!st) return fail(st.error());
        for (const auto& [job_id, checkpoint] : batch->pending_checkpoints) {
            auto text = write_record(checkpoint);
            if (!text) return fail(text.error());
            if (auto r = run_texts(*st, {job_id, *text}); !r) return fail(r.error());
        }
    }
    if (auto r = sql::exec(s.db, "COMMIT"); !r) return fail(r.error());
    s.batch.reset();
    return {};
}

// If ROLLBACK fails and the transaction is still open, the batch is kept, so the call can be
// repeated.
Result<void> Store::rollback_observation_batch() const {
    auto& s = *impl_;
    if (!open_batch(s)) return std::unexpected(StoreError::invalid("no observation batch open"));
    if (auto r = sql::exec(s.db, "ROLLBACK"); !r) {
        // The database may have ended the transaction all the same.
        open_batch(s);
        return r;
    }
    s.batch.reset();
    return {};
}

}  // namespace ov_store
