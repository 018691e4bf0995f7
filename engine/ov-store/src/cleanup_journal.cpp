/*
 * Keeps the journal of cleanup moves: entries are planned as pending, settled from what the caller
 * saw at both places, and counted when their job ends. Nothing here touches the files themselves;
 * callers pass in Presence values and act on the answers. A step that changes an entry reads it
 * inside a transaction, edits it in memory, writes it with persist_entry, lets finalize_cleanup_tx
 * end the job if nothing is left open, and then commits. The write has to come before the finish,
 * because the counts move with the written row.
 */
#include <set>
#include <unordered_set>

#include "cleanup_journal.hpp"
#include "cleanup_tally.hpp"

// The condition of an unresolved entry on its row, by the counts' own
// classification; a row the decoder refuses counts as resolved: reading it
// then fails.
#define OV_STORE_UNRESOLVED_ENTRY "ov_cleanup_entry_class(data)=0"

namespace ov_store {

namespace {

constexpr std::string_view kJobById = "SELECT data FROM jobs WHERE id=?1";
// No ORDER BY, because its readers only build sets or sums, for which the order of the rows makes
// no difference.
constexpr std::string_view kJobEntries = "SELECT data FROM cleanup WHERE job_id=?1";
constexpr std::string_view kAllEntries = "SELECT data FROM cleanup ORDER BY rowid";
// Asked only when the kept counts cannot answer.
constexpr std::string_view kJobUnresolved =
    "SELECT 1 FROM cleanup WHERE job_id=?1 AND " OV_STORE_UNRESOLVED_ENTRY " LIMIT 1";

// Notes that the reconcile steps leave on an entry. A move or restore confirmed as done clears the
// note instead.
constexpr const char* kMoveNotPerformed = "move not performed; fresh authorization required";
constexpr const char* kAmbiguousMove = "ambiguous or changed move; no mutation permitted";
constexpr const char* kUnavailable = "source or destination unavailable; reconciliation pending";
constexpr const char* kRestoreNotPerformed = "restore not performed";
constexpr const char* kAmbiguousRestore = "ambiguous or changed restore; no mutation permitted";

using S = CleanupState;
using P = Presence::Kind;

// Compares the whole snapshot, so a change in any compared field is a mismatch; a place that is
// absent or could not be checked never matches.
bool present_equal(const Presence& p, const Snapshot& s) { return p.kind == P::Present && p.snapshot == s; }

// Components joined as "/a/b/": one path lies inside another exactly when its
// key starts with the other's key.
std::string component_key(std::string_view path) {
    // Empty pieces are skipped, so "/a//b/" and "/a/b" both give "/a/b/". The closing slash keeps
    // "/a/bc/" from passing as something inside "/a/b/". Names such as ".." are kept as they are,
    // not resolved.
    std::string key = "/";
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            key.append(path.substr(start, end - start));
            key.push_back('/');
        }
        start = end + 1;
    }
    return key;
}

// Equal keys count as related too, since each starts with the other.
bool related(const std::string& a, const std::string& b) { return a.starts_with(b) || b.starts_with(a); }

// The paths and ids already taken, with a test for overlap by containment in
// either direction: ancestors are looked up one by one, descendants sit
// right after the key in byte order.
class TakenPaths {
public:
    // Originals and Trash places share one set, so an original inside another entry's Trash place
    // is an overlap as well.
    void add(const CleanupEntry& e) {
        ids_.insert(e.id);
        keys_.insert(component_key(e.original));
        keys_.insert(component_key(e.trash));
    }
    bool overlaps(const CleanupEntry& e) const {
        return ids_.contains(e.id) || touches(component_key(e.original)) || touches(component_key(e.trash));
    }

private:
    bool touches(const std::string& key) const {
        // Keys that start with `key` sort directly from it onward, so the first one not less than
        // it tells whether there are any. An equal key is found here too.
        if (auto it = keys_.lower_bound(key); it != keys_.end() && it->starts_with(key)) return true;
        // For "/a/b/" this looks up "/a/" and then "/a/b/". The slash stays on each piece because
        // the stored keys end with one.
        for (std::size_t i = 1; i < key.size(); ++i)
            if (key[i] == '/' && keys_.contains(key.substr(0, i + 1))) return true;
        return false;
    }
    std::unordered_set<std::string> ids_;
    std::set<std::string, std::less<>> keys_;
};

// An entry that cannot be serialized stops the caller before any SQL runs for it.
Result<std::string> entry_text(const CleanupEntry& entry) {
    auto text = entry.serialize();
    if (!text) return std::unexpected(StoreError::serialization(text.error()));
    return std::move(*text);
}

// A fresh planned move of `job_id`, whose two places are apart.
bool fresh_intent(const CleanupEntry& e, std::string_view job_id) {
    // The entry's own two places are compared here because TakenPaths only compares an entry with
    // others. A Trash snapshot is refused since it is recorded only once the move is confirmed.
    return e.job_id == job_id && e.state == S::PendingTrash && !e.trash_snapshot &&
           !related(component_key(e.original), component_key(e.trash)) && !e.expected.fingerprint.empty();
}

// Settles a PendingTrash entry in memory; the caller persists it. It ends as Trashed, goes to
// NeedsAttention, or stays pending with a note so that a later call can decide again.
void reconcile_move(CleanupEntry& e, const Presence& original, const Presence& trash) {
    const auto hold = [&](const char* note) { e.note = note; };
    const auto attention = [&] {
        e.state = S::NeedsAttention;
        e.note = kAmbiguousMove;
    };
    // Both places must be checkable before anything is concluded: a place that cannot be read must
    // not be taken for an empty one.
    if (!original.checkable()) return hold(kUnavailable);
    if (!trash.checkable()) return hold(kUnavailable);
    if (original.kind == P::Present) {
        // The original is untouched and nothing is in the Trash, so the move did not happen. The
        // match is in full here, while the moved object below is held to same_moved_object, the
        // test refresh_trash_ctime uses for an object whose ctime changed.
        if (trash.kind == P::Absent && original.snapshot == e.expected) return hold(kMoveNotPerformed);
        // Reached when both places are occupied, when the original differs from what was planned,
        // or when the Trash could be checked but is not simply absent.
        return attention();
    }
    // the original is gone
    if (trash.kind == P::Present && e.expected.same_moved_object(trash.snapshot)) {
        e.state = S::Trashed;
        // Kept as the reference for a later restore: decide() answers Changed for an entry without
        // it.
        e.trash_snapshot = trash.snapshot;
        e.note.reset();
        return;
    }
    // The original is gone and the Trash holds nothing, or some other object.
    attention();
}

// The mirror of reconcile_move for a PendingRestore entry: Restored if the object is back, Trashed
// again if it never left, otherwise NeedsAttention.
void reconcile_restore(CleanupEntry& e, const Presence& original, const Presence& trash) {
    // The snapshot taken in the Trash is the closer reference; the planned one stands in when none
    // was recorded.
    const Snapshot& recorded = e.trash_snapshot ? *e.trash_snapshot : e.expected;
    const auto attention = [&] {
        e.state = S::NeedsAttention;
        e.note = kAmbiguousRestore;
    };
    if (!original.checkable() || !trash.checkable()) {
        // The state stays PendingRestore, so the entry is still open for another attempt.
        e.note = kUnavailable;
        return;
    }
    if (original.kind == P::Present) {
        if (trash.kind == P::Absent && recorded.same_moved_object(original.snapshot)) {
            e.state = S::Restored;
            e.note.reset();
            return;
        }
        return attention();
    }
    // Nothing moved, so the Trash object must equal the recorded snapshot in full. Back in
    // Trashed, the entry can go through prepare_restore again.
    if (trash.kind == P::Present && trash.snapshot == recorded) {
        e.state = S::Trashed;
        e.note = kRestoreNotPerformed;
        return;
    }
    attention();
}

// The job's counts from its decoded entries; nothing while one is unresolved.
Result<std::optional<CleanupTally>> count_entries(Store::Impl& s, std::string_view job_id) {
    // A row that cannot be decoded fails the whole count rather than being left out of it.
    auto entries = read_many<CleanupEntry>(s, kJobEntries, job_id);
    if (!entries) return std::unexpected(entries.error());
    CleanupTally t;
    for (const auto& e : *entries) {
        if (e.unresolved()) return std::optional<CleanupTally>{};
        ++t.entries;
        // The counts overlap on purpose of the summary: a Trashed entry with a terminal error adds
        // one to attention and one to trashed. The class expressions in the tally count the same
        // way, so both routes give equal sums.
        if (e.terminal_error || e.state == S::NeedsAttention || e.state == S::Aborted) ++t.attention;
        if (e.state == S::Restored) ++t.restored;
        if (e.state == S::Trashed) ++t.trashed;
        if (e.state == S::PendingTrash || e.state == S::PendingRestore) ++t.pending;
    }
    return t;
}

}  // namespace

// Only `data` is set. That fires the tally's update trigger but not the one on id and job_id from
// watch_cleanup_rows, so kept originals remain valid.
Result<void> persist_entry(Store::Impl& s, const CleanupEntry& entry) {
    auto text = entry_text(entry);
    if (!text) return std::unexpected(text.error());
    // cached: with the counts' triggers it costs more to compile than to run
    auto st = s.cached("UPDATE cleanup SET data=?2 WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, entry.id); !r) return r;
    if (auto r = st->bind(2, *text); !r) return r;
    return st->run();
}

// Opens no transaction of its own: the job update and the event commit or fail together with the
// caller's entry write.
Result<Job> finalize_cleanup_tx(Store::Impl& s, std::string_view job_id) {
    auto job = read_record<Job>(s, kJobById, job_id);
    if (!job) return job;
    // A job that has already ended stops here, so repeated calls add no second summary event.
    if (job->kind != "cleanup" || (job->status != JobStatus::Running && job->status != JobStatus::Paused)) return job;
    // While one entry is still unresolved the job goes on; once none is, the
    // counts kept beside the entries give the summary without reading them.
    auto unresolved_count = unresolved_entries(s, job_id);
    if (!unresolved_count) return std::unexpected(unresolved_count.error());
    // The inner optional is empty when the kept count cannot be used. A job without a tally row
    // gives 0 and goes on to the steps below.
    if (*unresolved_count && **unresolved_count > 0) return job;
    // One matching row is enough to keep the job open, hence the LIMIT 1 in the statement.
    if (!*unresolved_count) {
        auto open = s.cached(kJobUnresolved);
        if (!open) return std::unexpected(open.error());
        if (auto b = open->bind(1, job_id); !b) return std::unexpected(b.error());
        auto unresolved = open->step();
        if (!unresolved) return std::unexpected(unresolved.error());
        if (*unresolved) return job;
    }
    auto tally = cleanup_tally(s, job_id);
    if (!tally) return std::unexpected(tally.error());
    if (!*tally) {
        // counts that cannot be trusted: the decoded entries decide, as they did before the counts were kept
        auto counted = count_entries(s, job_id);
        if (!counted) return std::unexpected(counted.error());
        if (!*counted) return job;
        *tally = **counted;
    }
    // Bound by position, so the names must follow the member order of CleanupTally.
    const auto [entries, attention, restored, trashed, pending] = **tally;
    // A job without entries is not finished, however often this is called.
    if (entries == 0) return job;
    // One entry needing attention fails the job. Pending can still be above zero here: a pending
    // entry with a terminal error no longer holds the job open, but it is counted in attention
    // too.
    job->status = attention > 0 ? JobStatus::Failed : JobStatus::Completed;
    // Only a cache is dropped; cleanup_originals reads the rows again if asked, also when the
    // caller's transaction does not commit.
    if (s.kept_originals && s.kept_originals->job_id == job_id) s.kept_originals.reset();
    job->updated_ms = now_ms();
    if (auto r = update_job(s, *job); !r) return std::unexpected(r.error());
    // keys in byte order, as every payload the store writes
    const std::string summary = R"({"itemsNeedingAttention":)" + std::to_string(attention) + R"(,"itemsRestored":)" +
                                std::to_string(restored) + R"(,"itemsTrashed":)" + std::to_string(trashed) +
                                R"(,"pendingRecoveryIntents":)" + std::to_string(pending) + R"(,"status":")" +
                                std::string(status_name(job->status)) + R"(","type":"cleanupFinished"})";
    if (auto r = append_event(s, job_id, summary); !r) return std::unexpected(r.error());
    return job;
}

// Plans all entries or none: the commit is reached only after every one of them passed its checks
// and was inserted.
Result<void> Store::prepare_cleanup(std::string_view job_id, const std::vector<CleanupEntry>& entries,
                                    bool confirmed) const {
    if (entries.empty() || !confirmed)
        return std::unexpected(StoreError::invalid("explicit confirmation and nonempty selection required"));
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto job = read_record<Job>(*impl_, kJobById, job_id);
    if (!job) return std::unexpected(job.error());
    // A paused job takes no new entries, although finalize_cleanup_tx would still finish it.
    if (job->status != JobStatus::Running) return std::unexpected(StoreError::not_accepting());
    auto stored = read_many<CleanupEntry>(*impl_, kJobEntries, job_id);
    if (!stored) return std::unexpected(stored.error());
    // Earlier entries of this call and the job's stored ones are one set: which
    // of them an entry meets does not change the answer.
    TakenPaths taken;
    for (const auto& e : *stored) taken.add(e);
    // once per call: the insert carries the counts' triggers, costly to compile
    auto insert = sql::prepare(impl_->db, "INSERT INTO cleanup(id,job_id,data) VALUES (?1,?2,?3)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& e : entries) {
        if (e.id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
        // component_key gives "a/b" and "/a/b" the same key, so relative paths have to be refused
        // before keys are compared.
        if (auto r = absolute_path(e.original); !r) return r;
        if (auto r = absolute_path(e.trash); !r) return r;
        if (!fresh_intent(e, job_id)) return std::unexpected(StoreError::invalid("invalid cleanup intent"));
        if (taken.overlaps(e)) return std::unexpected(StoreError::invalid("overlapping selection or destination"));
        auto text = entry_text(e);
        if (!text) return std::unexpected(text.error());
        if (auto r = run_texts(*insert, {e.id, job_id, *text}); !r) return r;
        // Added only after its own test, or the entry would overlap itself. With "/a" taken, a
        // later "/a/b" in the same call is refused.
        taken.add(e);
    }
    return tx->commit();
}

// Reads only and reserves nothing. False means the move must not start; an error means the journal
// could not answer. A Trash place that cannot be checked gives false as well.
Result<bool> Store::validate_trash_move(std::string_view entry_id, const Presence& original,
                                        const Presence& trash) const {
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return std::unexpected(entry.error());
    if (entry->state != S::PendingTrash || entry->terminal_error) return false;
    auto job = this->job(entry->job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != JobStatus::Running) return false;
    return present_equal(original, entry->expected) && trash.kind == P::Absent;
}

Result<CleanupEntry> Store::reconcile_cleanup(std::string_view entry_id, const Presence& original,
                                              const Presence& trash) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return entry;
    // Taken before the reconcile step, which may change the state. An entry that was not pending
    // is not rewritten, but its job still gets the chance to finish.
    const bool pending = entry->state == S::PendingTrash || entry->state == S::PendingRestore;
    if (entry->state == S::PendingTrash)
        reconcile_move(*entry, original, trash);
    else if (entry->state == S::PendingRestore)
        reconcile_restore(*entry, original, trash);
    if (pending) {
        if (auto r = persist_entry(*impl_, *entry); !r) return std::unexpected(r.error());
    }
    if (auto r = finalize_cleanup_tx(*impl_, entry->job_id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return entry;
}

// Leaves the state alone and sets only the error. A PendingTrash entry still counts as pending,
// but it stops holding its job open and turns the outcome to Failed.
Result<CleanupEntry> Store::mark_cleanup_failed(std::string_view entry_id, std::string_view message) const {
    if (message.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return entry;
    entry->terminal_error = std::string(message);
    if (auto r = persist_entry(*impl_, *entry); !r) return std::unexpected(r.error());
    if (auto r = finalize_cleanup_tx(*impl_, entry->job_id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return entry;
}

// Runs the finish step on its own, for a caller with no entry to write. A job that cannot finish
// yet comes back as it is, without an error.
Result<Job> Store::finalize_cleanup_job(std::string_view job_id) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto job = finalize_cleanup_tx(*impl_, job_id);
    if (!job) return job;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return job;
}

Result<CleanupEntry> Store::cleanup_entry(std::string_view entry_id) const {
    return read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
}

Result<std::vector<CleanupEntry>> Store::cleanup_entries(std::string_view job_id) const {
    return read_many<CleanupEntry>(*impl_, kJobEntriesOrdered, job_id);
}

// `counter` is handed to SQLite as a raw pointer and must stay valid as long as the triggers can
// fire on this connection.
Result<void> watch_cleanup_rows(sqlite3* db, std::uint64_t* counter) {
    const auto bump = [](sqlite3_context* context, int, sqlite3_value**) {
        ++*static_cast<std::uint64_t*>(sqlite3_user_data(context));
    };
    if (sqlite3_create_function_v2(db, "ov_cleanup_rows_changed", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, counter, bump,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sql::failure(db));
    // TEMP triggers belong to this connection and are not stored in the file. Updates of `data`
    // alone do not count. A rollback does not take the counter back, which costs only another read
    // of the originals.
    return sql::exec(db,
                     "CREATE TEMP TRIGGER cleanup_rows_insert AFTER INSERT ON main.cleanup BEGIN "
                     "SELECT ov_cleanup_rows_changed(); END;"
                     "CREATE TEMP TRIGGER cleanup_rows_update AFTER UPDATE OF id,job_id ON main.cleanup BEGIN "
                     "SELECT ov_cleanup_rows_changed(); END;"
                     "CREATE TEMP TRIGGER cleanup_rows_delete AFTER DELETE ON main.cleanup BEGIN "
                     "SELECT ov_cleanup_rows_changed(); END;");
}

// An entry's original is written once, when it is planned: the journal's
// later writes change its state, notes and snapshots only. The connection
// holds the file exclusively, so the originals read once hold until one of
// its own writes adds, removes or moves a row.
Result<std::shared_ptr<const CleanupOriginals>> Store::cleanup_originals(std::string_view job_id) const {
    Impl& s = *impl_;
    // If the originals were kept at count 5 and an insert raised it to 6, this test fails and the
    // rows are read again. One job is kept at a time.
    if (s.kept_originals && s.kept_originals->job_id == job_id &&
        s.kept_originals->rows_changed == s.cleanup_rows_changed)
        return s.kept_originals->originals;
    auto st = s.cached(kJobEntries);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, job_id); !b) return std::unexpected(b.error());
    auto originals = std::make_shared<CleanupOriginals>();
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto text = st->text(0);
        if (!text) return std::unexpected(text.error());
        auto entry = decode_record<CleanupEntry>(*text);
        // A row that cannot be decoded fails the call, because a set with a path left out would
        // wrongly answer that it is not covered.
        if (!entry) return std::unexpected(entry.error());
        originals->add(entry->original);
    }
    // Rows read inside an open transaction may still be rolled back: those
    // answer this call only.
    if (!sql::in_transaction(s.db))
        s.kept_originals = Impl::KeptOriginals{std::string(job_id), s.cleanup_rows_changed, originals};
    return originals;
}

// Covers every job, whatever its status, in rowid order. Entries with a terminal error are
// included as long as their state is pending.
Result<std::vector<CleanupEntry>> Store::pending_cleanup() const {
    auto all = read_many<CleanupEntry>(*impl_, kAllEntries);
    if (!all) return all;
    std::erase_if(*all,
                  [](const CleanupEntry& e) { return e.state != S::PendingTrash && e.state != S::PendingRestore; });
    return all;
}

}  // namespace ov_store
