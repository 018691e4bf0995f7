/*
 * Answers whether a trashed entry can go back, records planned restores and called-off moves, and
 * adds up the space a job's entries take. The caller observes and moves the files;
 * restore_decision only reports, while prepare_restore makes the same decision inside its
 * transaction and stores PendingRestore. reconcile_cleanup later settles that state from a new
 * look at both places.
 */
#include <unordered_map>

#include "ov_base/saturating.hpp"
#include "cleanup_journal.hpp"

namespace ov_store {

namespace {

using S = CleanupState;
using P = Presence::Kind;
using D = RestoreDecision;

// The order of the tests picks the answer: with the original's place occupied the result is
// Collision even if the Trash cannot be checked. Ready needs a free original place and a Trash
// object equal to the recorded snapshot in full.
D decide(const CleanupEntry& e, const Presence& original, const Presence& trash) {
    if (e.state != S::Trashed) return D::InvalidState;
    if (!original.checkable()) return D::Unavailable;
    if (original.kind == P::Present) return D::Collision;
    if (!trash.checkable()) return D::Unavailable;
    if (trash.kind == P::Absent) return D::Missing;
    if (!e.trash_snapshot || trash.snapshot != *e.trash_snapshot) return D::Changed;
    return D::Ready;
}

void add(std::uint64_t& sum, std::uint64_t v) { sum = ov_base::saturating_add(sum, v); }

}  // namespace

Result<CleanupEntry> Store::refresh_trash_ctime(std::string_view entry_id, const Snapshot& recorded,
                                                const Snapshot& fresh) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return entry;
    // `recorded` must still be what the row holds, so a caller with an older view is refused.
    // Without this refresh a changed ctime alone would make decide() answer Changed.
    if (entry->state != S::Trashed || !entry->trash_snapshot || *entry->trash_snapshot != recorded ||
        !recorded.same_moved_object(fresh))
        return std::unexpected(StoreError::invalid("Trash refresh refused: more than ctime changed"));
    entry->trash_snapshot = fresh;
    if (auto r = persist_entry(*impl_, *entry); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return entry;
}

Result<RestoreDecision> Store::restore_decision(std::string_view entry_id, const Presence& original,
                                                const Presence& trash) const {
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return std::unexpected(entry.error());
    return decide(*entry, original, trash);
}

Result<CleanupEntry> Store::prepare_restore(std::string_view entry_id, const Presence& original,
                                            const Presence& trash) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return entry;
    if (const D d = decide(*entry, original, trash); d != D::Ready)
        return std::unexpected(StoreError::invalid("restore refused: " + std::string(decision_name(d))));
    // Committed before the caller moves anything, so an interrupted restore is still found by
    // pending_cleanup.
    entry->state = S::PendingRestore;
    entry->note.reset();
    if (auto r = persist_entry(*impl_, *entry); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return entry;
}

Result<void> Store::abort_cleanup(std::string_view entry_id, const Presence& original, const Presence& trash) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    auto entry = read_record<CleanupEntry>(*impl_, kEntryById, entry_id);
    if (!entry) return std::unexpected(entry.error());
    // only a move that never happened can be called off
    if (entry->state != S::PendingTrash || original.kind != P::Present || original.snapshot != entry->expected ||
        trash.kind != P::Absent)
        return std::unexpected(StoreError::invalid("cannot abort unresolved or performed move"));
    // Aborted counts as needing attention, so a job with such an entry ends as Failed.
    entry->state = S::Aborted;
    if (auto r = persist_entry(*impl_, *entry); !r) return r;
    if (auto r = finalize_cleanup_tx(*impl_, entry->job_id); !r) return std::unexpected(r.error());
    return tx->commit();
}

// A trashed entry planned at 100 bytes adds 100 to planned and moved. If its matching Trash object
// is reported with it, the snapshot's size goes to awaiting; with no report, the 100 go to
// unverified instead.
Result<StorageAccounting> Store::accounting(std::string_view job_id, const std::vector<EntryPresence>& trash_presences,
                                            std::optional<std::uint64_t> actual_reclaimed_bytes) const {
    auto entries = read_many<CleanupEntry>(*impl_, kJobEntriesOrdered, job_id);
    if (!entries) return std::unexpected(entries.error());
    // by entry id; the first pair with an id counts
    std::unordered_map<std::string_view, const Presence*> presences;
    presences.reserve(trash_presences.size());
    // The map holds views and pointers into trash_presences, so the binding must be by reference.
    // emplace leaves an id that is already there unchanged.
    for (const auto& [id, presence] : trash_presences) presences.emplace(id, &presence);
    StorageAccounting out;
    for (const auto& e : *entries) {
        const std::uint64_t planned = e.expected.allocated_bytes;
        add(out.planned_bytes, planned);
        if (e.state == S::Trashed || e.state == S::PendingRestore || e.state == S::Restored)
            add(out.moved_bytes, planned);
        // These have nothing waiting in the Trash, so they add to no awaiting sum.
        if (e.state == S::Restored || e.state == S::Aborted) continue;
        const auto found = presences.find(e.id);
        const Presence* seen = found != presences.end() ? found->second : nullptr;
        if (seen && seen->kind == P::Absent && e.state == S::Trashed) continue;  // it has left the Trash
        if (seen && seen->kind == P::Present && (e.state == S::Trashed || e.state == S::PendingRestore) &&
            e.trash_snapshot && seen->snapshot == *e.trash_snapshot) {
            add(out.awaiting_bytes, e.trash_snapshot->allocated_bytes);
            continue;
        }
        // Takes in pending moves, entries needing attention, changed objects and a PendingRestore
        // entry absent from the Trash. One such entry marks the awaiting total as not known for
        // the whole job.
        add(out.unverified_awaiting_bytes, planned);
        out.awaiting_bytes_known = false;
    }
    // Passed through from the caller, not derived from the sums above.
    out.actual_reclaimed_bytes = actual_reclaimed_bytes;
    return out;
}

}  // namespace ov_store
