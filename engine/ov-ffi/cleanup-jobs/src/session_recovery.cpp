#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using ov_store::CleanupEntry;
using ov_store::CleanupState;
using ov_store::Presence;

struct Observed {
    Presence original;
    Presence trash;
};

// Both places of an entry, judged against the volume it was recorded on.
Observed observe(const CleanupEntry& e) {
    const std::uint64_t device = e.expected.identity.device;
    return {presence(e.original, device, false), presence(e.trash, device, true)};
}

bool native_session(const ov_store::Job& job) { return job.kind == "toolCleanup" || job.kind == "photo_cleanup"; }

json summary(std::string_view id, const ov_store::Job& job) {
    return {{"actualReclaimedBytes", nullptr},
            {"awaitingBytes", 0},
            {"awaitingBytesKnown", job.kind == "toolCleanup"},
            {"id", id},
            {"kind", job.kind},
            {"requiresAttention", job.status != ov_store::JobStatus::Completed},
            {"restorable", false},
            {"status", ov_store::status_name(job.status)}};
}

Outcome<std::string> recovery_locked(const ov_store::Store& store, std::string_view id) {
    auto job = store.job(id);
    if (!job) return store_error(job.error());
    if (native_session(*job)) return encode(summary(id, *job));
    auto entries = store.cleanup_entries(id);
    if (!entries) return store_error(entries.error());

    // A settled entry is left as it is by its reconciliation, whatever was
    // observed: the job's end it may bring is decided once, here, and only
    // what the accounting reads of it (a trashed entry's Trash item) is observed.
    if (!entries->empty()) {
        if (auto finished = store.finalize_cleanup_job(id); !finished) return store_error(finished.error());
    }
    json items = json::array();
    std::vector<ov_store::EntryPresence> trash_presences;
    trash_presences.reserve(entries->size());
    for (CleanupEntry& slot : *entries) {
        // taken out: a long session's records go as their items are made
        const CleanupEntry e = std::exchange(slot, CleanupEntry{});
        const bool pending = e.state == CleanupState::PendingTrash || e.state == CleanupState::PendingRestore;
        Presence trash = Presence::unknown();
        if (pending) {
            // a changed ancestor leaves both places unjudged: nothing is settled
            const Observed seen = check_parents(e) ? observe(e) : Observed{Presence::unknown(), Presence::unknown()};
            auto settled = store.reconcile_cleanup(e.id, seen.original, seen.trash);
            if (!settled) return store_error(settled.error());
            auto value = settled->to_raw_value();
            if (!value) return std::unexpected(std::move(value.error()));
            items.push_back(std::move(*value));
            trash = seen.trash;
        } else {
            if (e.state == CleanupState::Trashed && check_parents(e))
                trash = presence(e.trash, e.expected.identity.device, true);
            auto value = e.to_raw_value();
            if (!value) return std::unexpected(std::move(value.error()));
            items.push_back(std::move(*value));
        }
        trash_presences.emplace_back(e.id, std::move(trash));
    }
    // the records are in the items now: the accounting reads them again beside one copy only
    std::vector<CleanupEntry>().swap(*entries);
    auto accounting = store.accounting(id, trash_presences, std::nullopt);
    if (!accounting) return store_error(accounting.error());
    std::vector<ov_store::EntryPresence>().swap(trash_presences);
    json answer{{"actualReclaimedBytes", nullptr},
                {"awaitingBytes", accounting->awaiting_bytes},
                {"awaitingBytesKnown", accounting->awaiting_bytes_known},
                {"id", id},
                {"items", std::move(items)},
                {"unverifiedAwaitingBytes", accounting->unverified_awaiting_bytes}};
    return encode_releasing(answer, "items");
}

// The fields in which a Trash item differs from its record, in byte order.
std::string differences(const ov_store::Snapshot& recorded, const ov_store::Snapshot& observed) {
    const ov_store::FileIdentity& a = recorded.identity;
    const ov_store::FileIdentity& b = observed.identity;
    const std::array<std::pair<std::string_view, bool>, 10> fields{{
        {"allocated_bytes", recorded.allocated_bytes != observed.allocated_bytes},
        {"changed_ns", a.changed_ns != b.changed_ns},
        {"device", a.device != b.device},
        {"entries", recorded.entries != observed.entries},
        {"fingerprint", recorded.fingerprint != observed.fingerprint},
        {"inode", a.inode != b.inode},
        {"links", a.links != b.links},
        {"mode", a.mode != b.mode},
        {"modified_ns", a.modified_ns != b.modified_ns},
        {"size", a.size != b.size},
    }};
    std::string out;
    for (const auto& [name, differs] : fields) {
        if (!differs) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

bool trash_differs(const CleanupEntry& e, const Presence& trash) {
    return e.trash_snapshot && trash.kind == Presence::Present && trash.snapshot != *e.trash_snapshot;
}

Outcome<std::string> restore_locked(const ov_store::Store& store, std::string_view id) {
    auto job = store.job(id);
    if (!job) return store_error(job.error());
    if (job->kind != "cleanup") return std::unexpected(std::string(kNoFilesystemRestore));
    auto entries = store.cleanup_entries(id);
    if (!entries) return store_error(entries.error());

    json restorable = json::array();
    json skipped = json::array();
    const auto skip = [&](const std::string& entry_id, std::string reason) {
        skipped.push_back({{"id", entry_id}, {"reason", std::move(reason)}});
    };
    for (CleanupEntry& slot : *entries) {
        // taken out: a long session's records go as its plan is made
        const CleanupEntry stored = std::exchange(slot, CleanupEntry{});
        if (auto held = check_parents(stored); !held) {
            skip(stored.id, std::move(held.error()));
            continue;
        }
        const Observed seen = observe(stored);
        auto settled = store.reconcile_cleanup(stored.id, seen.original, seen.trash);
        if (!settled) return store_error(settled.error(), cleanup::kRestoreDiskFull);
        CleanupEntry entry = std::move(*settled);
        // a rename sets a new change time: only that much is accepted as the same item
        if (seen.original.kind == Presence::Absent && trash_differs(entry, seen.trash)) {
            if (auto refreshed = store.refresh_trash_ctime(entry.id, *entry.trash_snapshot, seen.trash.snapshot))
                entry = std::move(*refreshed);
        }
        auto marked = store.prepare_restore(entry.id, seen.original, seen.trash);
        if (marked) {
            auto value = marked->to_raw_value();
            if (!value) return std::unexpected(std::move(value.error()));
            restorable.push_back(std::move(*value));
            continue;
        }
        // no room to mark it is no verdict on the entry: the restore stops
        if (marked.error().disk_full()) return refuse(cleanup::kRestoreDiskFull);
        // the store's refusal as it words it ("restore refused: Collision")
        const ov_store::StoreError& refusal = marked.error();
        std::string reason =
            refusal.kind == ov_store::StoreError::InvalidOperation ? refusal.detail : refusal.display();
        if (trash_differs(entry, seen.trash))
            reason += "; Trash snapshot differences: " + differences(*entry.trash_snapshot, seen.trash.snapshot);
        skip(entry.id, std::move(reason));
    }
    std::vector<CleanupEntry>().swap(*entries);  // what is restorable is in the plan now
    json plan{{"entries", std::move(restorable)},
              {"requiresNativeNoReplaceMove", true},
              {"sessionId", id},
              {"skipped", std::move(skipped)}};
    return encode_releasing(plan, "entries");
}

}  // namespace

Outcome<std::string> recovery_json(std::string_view session_id) {
    return contained([&]() -> Outcome<std::string> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return recovery_locked(lock->engine().store, session_id);
    });
}

Outcome<std::string> prepare_restore_json(std::string_view session_id) {
    return contained([&]() -> Outcome<std::string> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return restore_locked(lock->engine().store, session_id);
    });
}

}  // namespace ov_ffi::runtime
