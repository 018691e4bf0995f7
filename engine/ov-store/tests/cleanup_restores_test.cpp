/*
 * Drives an in-memory store through the later life of a cleanup entry: restoring it, refreshing
 * its recorded Trash snapshot, aborting its move, and summing a job's bytes. Tests start a job,
 * prepare entries, move some with trash_it, then report what is seen at the original place and in
 * the Trash. Several refusals are followed by reading the entry back, to show that the stored
 * state did not change.
 */
#include <limits>

#include <gtest/gtest.h>

#include "cleanup_support.hpp"

namespace ov_store {
namespace {

using namespace ov_store::testing;
using D = RestoreDecision;

// Both entries start out pending in the running job "c". Since trash() moves only the first,
// `other` stays available as the entry that was never moved.
class Restores : public ::testing::Test {
protected:
    void SetUp() override {
        running_cleanup(s, "c");
        ASSERT_TRUE(s.prepare_cleanup("c", {e, other}, true));
    }
    // the entry trashed, with its recorded Trash snapshot
    Snapshot trash() {
        // Read back from the store instead of using the returned entry, so tests compare against
        // what was really saved.
        trash_it(s, e);
        return *s.cleanup_entry(e.id)->trash_snapshot;
    }
    Store s = memory_store();
    CleanupEntry e = planned("c", "x");
    CleanupEntry other = planned("c", "y");
};

// The original place is judged first. Anything present there is a Collision and an unclear answer
// is Unavailable, whatever the Trash holds; only an absent original lets the Trash column decide.
TEST_F(Restores, DecisionFollowsPrecedenceForEveryPresence) {
    const Snapshot recorded = trash();
    const Presence originals[] = {present(e.expected), Presence::absent(), Presence::volume_unavailable(),
                                  Presence::unknown()};
    // The recorded change time is 99, so the second column differs from the first in that field
    // alone, which is enough for Changed.
    const Presence trashes[] = {present(recorded), present(with_ctime(recorded, 1)), Presence::absent(),
                                Presence::volume_unavailable(), Presence::unknown()};
    // rows: the original place; columns: the Trash item
    const D expected[4][5] = {
        {D::Collision, D::Collision, D::Collision, D::Collision, D::Collision},
        {D::Ready, D::Changed, D::Missing, D::Unavailable, D::Unavailable},
        {D::Unavailable, D::Unavailable, D::Unavailable, D::Unavailable, D::Unavailable},
        {D::Unavailable, D::Unavailable, D::Unavailable, D::Unavailable, D::Unavailable},
    };
    for (int o = 0; o < 4; ++o) {
        for (int t = 0; t < 5; ++t) {
            EXPECT_EQ(*s.restore_decision(e.id, originals[o], trashes[t]), expected[o][t]) << o << "," << t;
            // The entry's state outranks both presences: this one is still pending, so all 20
            // combinations give InvalidState.
            EXPECT_EQ(*s.restore_decision(other.id, originals[o], trashes[t]), D::InvalidState) << o << "," << t;
        }
    }
    // a trashed entry without a recorded Trash snapshot cannot be shown unchanged
    CleanupEntry bare = *s.cleanup_entry(e.id);
    // Raw SQL is used to keep the state trashed while dropping the snapshot. Even the once
    // recorded snapshot then gives Changed, not Ready.
    bare.trash_snapshot.reset();
    exec_on(s, "UPDATE cleanup SET data='" + *bare.serialize() + "' WHERE id='c:x'");
    EXPECT_EQ(*s.restore_decision(e.id, Presence::absent(), present(recorded)), D::Changed);
    // An unknown id is an error, not a decision.
    EXPECT_EQ(s.restore_decision("c:none", Presence::absent(), Presence::absent()).error().kind, StoreError::NotFound);
}

TEST_F(Restores, PrepareRestoreOnlyWhenReady) {
    const Snapshot recorded = trash();
    const Job before = *s.job("c");
    auto refused = s.prepare_restore(e.id, present(e.expected), present(recorded));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid operation: restore refused: Collision");
    EXPECT_EQ(s.cleanup_entry(e.id)->state, CleanupState::Trashed);

    // Plants a note behind the store's back, so that its absence below shows prepare_restore
    // clears it.
    exec_on(s, "UPDATE cleanup SET data=json_set(data,'$.note','kept?') WHERE id='c:x'");
    auto ready = s.prepare_restore(e.id, Presence::absent(), present(recorded));
    ASSERT_TRUE(ready.has_value()) << ready.error().display();
    EXPECT_EQ(ready->state, CleanupState::PendingRestore);
    EXPECT_FALSE(ready->note.has_value());
    EXPECT_EQ(*s.cleanup_entry(e.id), *ready);
    // Preparing a restore touches the entry only; the job record compares equal as a whole.
    EXPECT_EQ(*s.job("c"), before);
    // The entry is now PendingRestore, so the same call with the same presences is refused the
    // second time.
    EXPECT_EQ(s.prepare_restore(e.id, Presence::absent(), present(recorded)).error().detail,
              "restore refused: InvalidState");
}

TEST_F(Restores, RefreshAcceptsAChangeOfChangeTimeOnly) {
    const Snapshot recorded = trash();
    const std::string kRefused = "Trash refresh refused: more than ctime changed";
    Snapshot bigger = recorded;
    // One extra byte is a difference beyond the change time.
    bigger.allocated_bytes += 1;
    EXPECT_EQ(s.refresh_trash_ctime(e.id, recorded, bigger).error().detail, kRefused);
    // These two differ in change time only, but the first must equal the recorded snapshot, whose
    // time is 99 and not 7.
    EXPECT_EQ(s.refresh_trash_ctime(e.id, with_ctime(recorded, 7), with_ctime(recorded, 8)).error().detail, kRefused);
    // A pending entry has no Trash snapshot to refresh, so even two identical snapshots are
    // refused.
    EXPECT_EQ(s.refresh_trash_ctime(other.id, other.expected, other.expected).error().detail, kRefused);
    EXPECT_EQ(s.cleanup_entry(e.id)->trash_snapshot, recorded);

    auto r = s.refresh_trash_ctime(e.id, recorded, with_ctime(recorded, 12345));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->trash_snapshot, with_ctime(recorded, 12345));
    EXPECT_EQ(r->state, CleanupState::Trashed);
    EXPECT_EQ(*s.cleanup_entry(e.id), *r);
}

TEST_F(Restores, AbortOnlyAMoveThatNeverHappened) {
    const std::string kRefused = "cannot abort unresolved or performed move";
    // The original must match the expected snapshot exactly; a different change time alone blocks
    // the abort.
    EXPECT_EQ(s.abort_cleanup(other.id, present(with_ctime(other.expected, 1)), Presence::absent()).error().detail,
              kRefused);
    // An unknown Trash could still hold the item, so an intact original is not enough.
    EXPECT_EQ(s.abort_cleanup(other.id, present(other.expected), Presence::unknown()).error().detail, kRefused);
    trash();
    // The presences look like a move that never happened, but the entry is recorded as trashed and
    // that decides.
    EXPECT_EQ(s.abort_cleanup(e.id, present(e.expected), Presence::absent()).error().detail, kRefused);
    EXPECT_EQ(s.job("c")->status, JobStatus::Running);

    // This was the last pending entry, so the abort also ends the job. An aborted entry counts as
    // needing attention, which makes the job Failed although the other entry was trashed.
    ASSERT_TRUE(s.abort_cleanup(other.id, present(other.expected), Presence::absent()));
    EXPECT_EQ(s.cleanup_entry(other.id)->state, CleanupState::Aborted);
    EXPECT_EQ(s.job("c")->status, JobStatus::Failed);
    EXPECT_EQ(payloads(s, "c").back(),
              R"({"itemsNeedingAttention":1,"itemsRestored":0,"itemsTrashed":1,"pendingRecoveryIntents":0,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

TEST(Accounting, SumsByStateAndObservedTrash) {
    const Store s = memory_store();
    // An unknown job yields zero sums, not an error, and with nothing unverified the awaiting
    // bytes count as known.
    const auto empty = s.accounting("nobody", {}, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, StorageAccounting{});
    EXPECT_TRUE(empty->awaiting_bytes_known);

    running_cleanup(s, "c");
    // one entry per case, allocated bytes a power of two each so sums show who counted
    std::vector<CleanupEntry> es;
    for (int i = 0; i < 7; ++i) {
        es.push_back(planned("c", "e" + std::to_string(i)));
        // Sizes run 1, 2, 4 up to 64. They are set before the move, so each Trash snapshot carries
        // the same size.
        es.back().expected.allocated_bytes = std::uint64_t{1} << i;
    }
    ASSERT_TRUE(s.prepare_cleanup("c", es, true));
    std::vector<Snapshot> in_trash;
    for (int i = 0; i < 5; ++i) in_trash.push_back(*trash_it(s, es[i]).trash_snapshot);
    // e0 trashed, seen unchanged; e1 trashed, left the Trash; e2 trashed, changed;
    // e3 pending restore, seen unchanged; e4 restored; e5 pending, no pair; e6 aborted
    ASSERT_TRUE(s.prepare_restore(es[3].id, Presence::absent(), present(in_trash[3])));
    ASSERT_TRUE(s.prepare_restore(es[4].id, Presence::absent(), present(in_trash[4])));
    // Original back and Trash empty confirms the pending restore, so e4 becomes Restored.
    ASSERT_TRUE(s.reconcile_cleanup(es[4].id, present(es[4].expected), Presence::absent()));
    ASSERT_TRUE(s.abort_cleanup(es[6].id, present(es[6].expected), Presence::absent()));
    Snapshot changed = in_trash[2];
    // If the observed size were used, 1000 would show up in a sum; the expected 4 proves the
    // recorded size counts.
    changed.allocated_bytes = 1000;
    const std::vector<EntryPresence> seen = {{es[0].id, present(in_trash[0])},
                                             {es[1].id, Presence::absent()},
                                             {es[2].id, present(changed)},
                                             {es[3].id, present(in_trash[3])},
                                             {es[0].id, Presence::absent()}};  // only the first pair counts
    auto a = s.accounting("c", seen, 77);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    // All seven count as planned, the aborted one too: 1+2+4+8+16+32+64 = 127.
    EXPECT_EQ(a->planned_bytes, 127u);
    // e0 to e4 were moved, 31 bytes; the later restore of e4 does not take its 16 away.
    EXPECT_EQ(a->moved_bytes, 1u + 2 + 4 + 8 + 16);
    EXPECT_EQ(a->awaiting_bytes, 1u + 8);
    // e2 changed and e5 has no observation. e1, seen to be gone, is in neither this sum nor the
    // awaiting one.
    EXPECT_EQ(a->unverified_awaiting_bytes, 4u + 32);
    EXPECT_FALSE(a->awaiting_bytes_known);
    EXPECT_EQ(a->actual_reclaimed_bytes, 77u);

    // with no observations every entry that may still take space is unverified
    auto blind = s.accounting("c", {}, std::nullopt);
    // e4 and e6 drop out, being restored and aborted, which leaves 47.
    EXPECT_EQ(blind->unverified_awaiting_bytes, 1u + 2 + 4 + 8 + 32);
    EXPECT_EQ(blind->awaiting_bytes, 0u);
}

// Wrapping 64-bit addition would give 2 for these three sizes. The third entry shows that a sum
// already at the maximum stays there.
TEST(Accounting, SumsSaturate) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::vector<CleanupEntry> es = {planned("c", "a"), planned("c", "b"), planned("c", "c")};
    es[0].expected.allocated_bytes = kMax;
    es[1].expected.allocated_bytes = kMax - 1;
    es[2].expected.allocated_bytes = 5;
    ASSERT_TRUE(s.prepare_cleanup("c", es, true));
    std::vector<EntryPresence> seen;
    for (const auto& e : es) seen.emplace_back(e.id, present(*trash_it(s, e).trash_snapshot));
    auto a = s.accounting("c", seen, std::nullopt);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->planned_bytes, kMax);
    EXPECT_EQ(a->moved_bytes, kMax);
    EXPECT_EQ(a->awaiting_bytes, kMax);
    // Reaching the maximum does not make the figure unknown; only unverified entries do.
    EXPECT_TRUE(a->awaiting_bytes_known);
    auto blind = s.accounting("c", {}, std::nullopt);
    EXPECT_EQ(blind->unverified_awaiting_bytes, kMax);
}

TEST(RestoreWrites, RefusedInsideAnOpenTransaction) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry e = planned("c", "x");
    ASSERT_TRUE(s.prepare_cleanup("c", {e}, true));
    const Snapshot recorded = *trash_it(s, e).trash_snapshot;
    // Opened on the store's own connection. SQLite does not nest BEGIN, so the writes below fail
    // with a Database error.
    exec_on(s, "BEGIN IMMEDIATE");
    EXPECT_EQ(s.prepare_restore(e.id, Presence::absent(), present(recorded)).error().kind, StoreError::Database);
    EXPECT_EQ(s.refresh_trash_ctime(e.id, recorded, with_ctime(recorded, 1)).error().kind, StoreError::Database);
    // A trashed entry could not be aborted anyway; getting Database here shows that the
    // transaction failure is reported before that refusal.
    EXPECT_EQ(s.abort_cleanup(e.id, present(e.expected), Presence::absent()).error().kind, StoreError::Database);
    EXPECT_EQ(*s.restore_decision(e.id, Presence::absent(), present(recorded)), D::Ready);  // reads still work
    exec_on(s, "ROLLBACK");
    EXPECT_EQ(s.cleanup_entry(e.id)->state, CleanupState::Trashed);
}

}  // namespace
}  // namespace ov_store
