/*
 * Exercises the cleanup journal of a store: planning moves to the Trash, reporting what was found
 * at both paths afterwards, restoring, and ending the job with a summary. The tests follow one
 * order of calls: a running job, prepare_cleanup, then a report such as reconcile_cleanup or
 * mark_cleanup_failed, and prepare_restore once an entry is in the Trash. Reports change the
 * stored entry, and the one that settles a job's last open entry also finishes the job. Some tests
 * edit rows directly with SQL to set up states such as an interrupted write or an unreadable row.
 */
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cleanup_support.hpp"

namespace ov_store {
namespace {

using namespace ov_store::testing;

// The notes are compared as whole strings, so rewording one in the store fails the tables below.
// Moves and restores have their own texts except kUnavailable, which both use.
constexpr const char* kNotPerformed = "move not performed; fresh authorization required";
constexpr const char* kAmbiguousMove = "ambiguous or changed move; no mutation permitted";
constexpr const char* kUnavailable = "source or destination unavailable; reconciliation pending";
constexpr const char* kRestoreNotPerformed = "restore not performed";
constexpr const char* kAmbiguousRestore = "ambiguous or changed restore; no mutation permitted";

TEST(PrepareCleanup, RefusalsStoreNothing) {
    // Starts from a valid entry and applies one change, so the refusal can be put down to that
    // change alone.
    const auto with = [](std::function<void(CleanupEntry&)> change) {
        CleanupEntry e = planned("c", "x");
        change(e);
        return std::vector<CleanupEntry>{e};
    };
    const std::string kConfirm = "explicit confirmation and nonempty selection required";
    const std::string kPath = "expected absolute normalized non-root path";
    const std::string kIntent = "invalid cleanup intent";
    const std::string kOverlap = "overlapping selection or destination";
    // An empty detail means that only the kind is compared. The first case pins the order of
    // checks: an empty selection is refused before the job is looked up, or it would give
    // NotFound. In the two nesting cases an unrelated /data/ab stands between the overlapping
    // paths, so comparing list neighbours alone would not find them.
    const struct {
        const char* what;
        std::string job;
        std::vector<CleanupEntry> entries;
        bool confirmed;
        StoreError::Kind kind;
        std::string detail;
    } cases[] = {
        {"empty list, no such job", "nope", {}, true, StoreError::InvalidOperation, kConfirm},
        {"not confirmed", "c", {planned("c", "x")}, false, StoreError::InvalidOperation, kConfirm},
        {"no such job", "nope", {planned("nope", "x")}, true, StoreError::NotFound, "nope"},
        {"job not running", "prepared", {planned("prepared", "x")}, true, StoreError::NotAcceptingObservations, ""},
        {"empty id", "c", with([](auto& e) { e.id.clear(); }), true, StoreError::InvalidOperation,
         "empty identifier/version"},
        {"relative original", "c", with([](auto& e) { e.original = "data/x"; }), true, StoreError::InvalidOperation,
         kPath},
        {"dot-dot in trash", "c", with([](auto& e) { e.trash = "/data/.Trash/../x"; }), true,
         StoreError::InvalidOperation, kPath},
        {"root original", "c", with([](auto& e) { e.original = "/"; }), true, StoreError::InvalidOperation, kPath},
        {"another job's entry", "c", with([](auto& e) { e.job_id = "other"; }), true, StoreError::InvalidOperation,
         kIntent},
        {"already trashed", "c", with([](auto& e) { e.state = CleanupState::Trashed; }), true,
         StoreError::InvalidOperation, kIntent},
        {"has a Trash snapshot", "c", with([](auto& e) { e.trash_snapshot = e.expected; }), true,
         StoreError::InvalidOperation, kIntent},
        {"Trash inside original", "c", with([](auto& e) { e.trash = e.original + "/t"; }), true,
         StoreError::InvalidOperation, kIntent},
        {"Trash equals original", "c", with([](auto& e) { e.trash = e.original + "/"; }), true,
         StoreError::InvalidOperation, kIntent},
        {"empty fingerprint", "c", with([](auto& e) { e.expected.fingerprint.clear(); }), true,
         StoreError::InvalidOperation, kIntent},
        {"same id twice",
         "c",
         {planned("c", "x"), planned("c", "x", "/data/y", "/data/.Trash/y")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"third inside first",
         "c",
         {planned("c", "a", "/data/a"), planned("c", "ab", "/data/ab"), planned("c", "b", "/data/a/b")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"first inside third",
         "c",
         {planned("c", "b", "/data/a/b"), planned("c", "ab", "/data/ab"), planned("c", "a", "/data/a")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"Trash path inside another's original",
         "c",
         {planned("c", "a", "/data/a"), planned("c", "b", "/data/b", "/data/a/t")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"same Trash path",
         "c",
         {planned("c", "a", "/data/a", "/data/.Trash/t"), planned("c", "b", "/data/b", "/data/.Trash/t")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"inside a stored entry",
         "c",
         {planned("c", "deep", "/data/stored/deep")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"id of a stored entry",
         "c",
         {planned("c", "stored", "/data/elsewhere", "/data/.Trash/elsewhere")},
         true,
         StoreError::InvalidOperation,
         kOverlap},
        {"id of another job's entry",
         "c",
         {[] {
             CleanupEntry e = planned("c", "z", "/data/z");
             // The id is new to job c, so the overlap check passes it, and the clash with job d's
             // row surfaces as a database error instead.
             e.id = "d:taken";
             return e;
         }()},
         true,
         StoreError::Database,
         ""},
    };
    // One store serves every case, as a refusal must leave it unchanged: the two rows prepared
    // here, c:stored and d:taken, are counted again after each attempt.
    const Store s = memory_store();
    running_cleanup(s, "c");
    running_cleanup(s, "d");
    // Created but not started, which is what the job-not-running case needs.
    ASSERT_TRUE(s.create_job("prepared", "cleanup").has_value());
    ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "stored")}, true).has_value());
    CleanupEntry taken = planned("d", "taken", "/other/t");
    ASSERT_TRUE(s.prepare_cleanup("d", {taken}, true).has_value());
    for (const auto& c : cases) {
        auto r = s.prepare_cleanup(c.job, c.entries, c.confirmed);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().display();
        if (!c.detail.empty()) {
            EXPECT_EQ(r.error().detail, c.detail) << c.what;
        }
        EXPECT_EQ(rows(s, "cleanup"), 2) << c.what;
    }
    // component-wise: a shared byte prefix is not containment
    ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "a", "/data/a"), planned("c", "ab", "/data/ab")}, true));
    auto listed = s.cleanup_entries("c");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "c:stored");
    EXPECT_EQ((*listed)[2].id, "c:ab");
}

TEST(PrepareCleanup, RefusedInsideAnOpenTransaction) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    exec_on(s, "BEGIN IMMEDIATE");
    auto r = s.prepare_cleanup("c", {planned("c", "x")}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    exec_on(s, "ROLLBACK");
}

// An entry must be stored only when it reads back: recovery reads every
// cleanup job's entries at each open, so one unreadable row would lock the
// store out for good.
TEST(PrepareCleanup, ProofTooDeepToReadBackIsRefused) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    const auto proof_of = [](std::size_t levels) {
        // The empty object is already one level, so levels - 1 wraps follow: proof_of(3) is
        // {"k":{"k":{}}}.
        nlohmann::json v = nlohmann::json::object();
        for (std::size_t i = 1; i < levels; ++i) v = nlohmann::json{{"k", v}};
        return v;
    };
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        CleanupEntry fits = planned("c", "fits");
        fits.duplicate_proof = proof_of(126);  // 127 levels with the entry
        CleanupEntry deep = planned("c", "deep");
        deep.duplicate_proof = proof_of(127);
        // The acceptable entry comes first, yet no row may remain: a list is stored whole or not
        // at all. The second proof makes 127 + 1 = 128 levels, one too many.
        auto r = s.prepare_cleanup("c", {fits, deep}, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Serialization);
        EXPECT_EQ(rows(s, "cleanup"), 0);
        ASSERT_TRUE(s.prepare_cleanup("c", {fits}, true).has_value());
    }
    Store again = open_store(path);
    auto back = again.cleanup_entry("c:fits");
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->duplicate_proof, proof_of(126));
}

TEST(ValidateTrashMove, OnlyAnUnchangedPendingMoveOfARunningJob) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry e = planned("c", "x");
    // Two entries keep the job running: once this one is failed, the other is still unresolved.
    CleanupEntry failed = planned("c", "f");
    ASSERT_TRUE(s.prepare_cleanup("c", {e, failed}, true));
    ASSERT_TRUE(s.mark_cleanup_failed(failed.id, "boom"));
    const Presence same = present(e.expected);
    EXPECT_TRUE(*s.validate_trash_move(e.id, same, Presence::absent()));
    // Before the move even a new change time counts as a change, unlike after it, where
    // reconcile_cleanup accepts one.
    EXPECT_FALSE(*s.validate_trash_move(e.id, present(with_ctime(e.expected, 1)), Presence::absent()));
    EXPECT_FALSE(*s.validate_trash_move(e.id, same, present(e.expected)));  // something at the Trash path
    // Not knowing what is at the Trash path is not the same as knowing that it is empty, so the
    // move is held back.
    EXPECT_FALSE(*s.validate_trash_move(e.id, same, Presence::unknown()));
    EXPECT_FALSE(*s.validate_trash_move(e.id, Presence::absent(), Presence::absent()));
    // The snapshots fit and the state is still PendingTrash; the recorded failure alone rules the
    // move out.
    EXPECT_FALSE(*s.validate_trash_move(failed.id, present(failed.expected), Presence::absent()));
    EXPECT_EQ(s.validate_trash_move("c:none", same, Presence::absent()).error().kind, StoreError::NotFound);
    ASSERT_TRUE(s.transition_job("c", JobStatus::Paused, false));
    EXPECT_FALSE(*s.validate_trash_move(e.id, same, Presence::absent()));
}

// One observation of both paths and the result it must give. A note of nullopt demands that an
// earlier note be cleared, not that it is ignored.
struct Row {
    const char* what;
    Presence original;
    Presence trash;
    CleanupState state;
    std::optional<std::string> note;
};

// Expects the entry to be stored and pending already. A failed ASSERT leaves this helper only, so
// the lines after the call in the test still run.
void check_row(const Store& s, const CleanupEntry& before, const Row& row) {
    auto r = s.reconcile_cleanup(before.id, row.original, row.trash);
    ASSERT_TRUE(r.has_value()) << row.what << ": " << r.error().display();
    EXPECT_EQ(r->state, row.state) << row.what;
    EXPECT_EQ(r->note, row.note) << row.what;
    EXPECT_EQ(*s.cleanup_entry(before.id), *r) << row.what;  // stored as returned
}

TEST(ReconcileCleanup, ReportedMoveEveryRow) {
    const Snapshot x = snapshot(7);
    // A moved file keeps its identity but may get a new change time, so moved still counts as the
    // planned file in the Trash, while resized does not.
    const Presence same = present(x), moved = present(with_ctime(x, 99)), resized = present(snapshot(7, 1));
    // Absent is knowledge that nothing is there; the other two say the path could not be looked
    // at, so a row that depends on one of them keeps the entry pending.
    const Presence absent = Presence::absent(), gone = Presence::volume_unavailable(), unknown = Presence::unknown();
    // An unreadable original decides first: the first row stays pending although the right file is
    // already in the Trash. With the original present, the Trash must be absent and the original
    // unchanged for the move to count as not performed; anything else that is known is ambiguous.
    const Row table[] = {
        {"original unknown", unknown, moved, CleanupState::PendingTrash, kUnavailable},
        {"original on a missing volume", gone, absent, CleanupState::PendingTrash, kUnavailable},
        {"not moved", same, absent, CleanupState::PendingTrash, kNotPerformed},
        {"original changed, nothing moved", moved, absent, CleanupState::NeedsAttention, kAmbiguousMove},
        {"original present, Trash unknown", same, unknown, CleanupState::PendingTrash, kUnavailable},
        {"both present", same, moved, CleanupState::NeedsAttention, kAmbiguousMove},
        {"original gone, Trash unreachable", absent, gone, CleanupState::PendingTrash, kUnavailable},
        {"both gone", absent, absent, CleanupState::NeedsAttention, kAmbiguousMove},
        {"moved, new change time", absent, moved, CleanupState::Trashed, std::nullopt},
        {"moved but different", absent, resized, CleanupState::NeedsAttention, kAmbiguousMove},
    };
    for (const auto& row : table) {
        const Store s = memory_store();
        running_cleanup(s, "c");
        // The last argument makes the planned snapshot equal to x, from which the observations are
        // built.
        CleanupEntry e = planned("c", "x", {}, {}, 7);
        e.note = "earlier remark";
        // The second entry stays unresolved, which keeps the job running even in rows that settle
        // the first.
        ASSERT_TRUE(s.prepare_cleanup("c", {e, planned("c", "other")}, true));
        check_row(s, e, row);
        const auto stored = *s.cleanup_entry(e.id);
        // A confirmed move records the file as seen in the Trash, change time 99 included, and not
        // the planned snapshot; a later restore is checked against it.
        const std::optional<Snapshot> recorded =
            row.state == CleanupState::Trashed ? std::optional(with_ctime(x, 99)) : std::nullopt;
        EXPECT_EQ(stored.trash_snapshot, recorded) << row.what;
        EXPECT_EQ(s.job("c")->status, JobStatus::Running) << row.what;  // the other entry still waits
    }
}

TEST(ReconcileCleanup, ReportedRestoreEveryRow) {
    const Snapshot x = snapshot(7);
    const Snapshot in_trash = with_ctime(x, 99);  // the recorded Trash snapshot
    // Change time 123 differs from both the planned and the recorded one. At the original path
    // that is accepted as restored, but in the Trash, where the comparison is exact, the same
    // value makes the entry ambiguous.
    const Presence recorded = present(in_trash), back = present(with_ctime(x, 123)), resized = present(snapshot(7, 1));
    const Presence absent = Presence::absent(), gone = Presence::volume_unavailable(), unknown = Presence::unknown();
    // Mirrors the move table with the sides exchanged. A file still in the Trash exactly as
    // recorded sends the entry back to Trashed with a note, while a file at neither path or at
    // both needs attention.
    const Row table[] = {
        {"original unknown", unknown, absent, CleanupState::PendingRestore, kUnavailable},
        {"restored, new change time", back, absent, CleanupState::Restored, std::nullopt},
        {"something else at the original", resized, absent, CleanupState::NeedsAttention, kAmbiguousRestore},
        {"original present, Trash unknown", back, unknown, CleanupState::PendingRestore, kUnavailable},
        {"both present", back, recorded, CleanupState::NeedsAttention, kAmbiguousRestore},
        {"original gone, Trash unreachable", absent, gone, CleanupState::PendingRestore, kUnavailable},
        {"both gone", absent, absent, CleanupState::NeedsAttention, kAmbiguousRestore},
        {"still in the Trash as recorded", absent, recorded, CleanupState::Trashed, kRestoreNotPerformed},
        {"still in the Trash, changed", absent, back, CleanupState::NeedsAttention, kAmbiguousRestore},
    };
    for (const auto& row : table) {
        const Store s = memory_store();
        running_cleanup(s, "c");
        CleanupEntry e = planned("c", "x", {}, {}, 7);
        ASSERT_TRUE(s.prepare_cleanup("c", {e}, true));
        trash_it(s, e);
        // Takes the trashed entry to PendingRestore, the state the rows start from, with nothing
        // at the original and the Trash copy as recorded.
        ASSERT_TRUE(s.prepare_restore(e.id, absent, recorded).has_value());
        check_row(s, e, row);
        // The Trash snapshot outlives the report in every row, a confirmed restore included.
        EXPECT_EQ(s.cleanup_entry(e.id)->trash_snapshot, in_trash) << row.what;
    }
}

TEST(ReconcileCleanup, SettledEntriesAreNotRewrittenButCanFinishTheJob) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry e = planned("c", "x");
    ASSERT_TRUE(s.prepare_cleanup("c", {e}, true));
    const CleanupEntry trashed = trash_it(s, e);
    EXPECT_EQ(s.job("c")->status, JobStatus::Completed);
    const auto events = payloads(s, "c").size();
    // Something at both paths would make a pending entry ambiguous, but a trashed one comes back
    // as it was.
    auto again = s.reconcile_cleanup(e.id, present(e.expected), present(e.expected));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, trashed);
    EXPECT_EQ(payloads(s, "c").size(), events);  // no second summary
    EXPECT_EQ(s.reconcile_cleanup("c:none", Presence::absent(), Presence::absent()).error().kind, StoreError::NotFound);

    // a settled entry of a job left unfinished finishes it
    running_cleanup(s, "d");
    CleanupEntry f = planned("d", "y");
    ASSERT_TRUE(s.prepare_cleanup("d", {f}, true));
    CleanupEntry settled = f;
    settled.state = CleanupState::Trashed;
    // Written straight to the row, so the entry is settled without a report and the job is left
    // running.
    exec_on(s, "UPDATE cleanup SET data='" + *settled.serialize() + "' WHERE id='d:y'");
    // What is observed does not matter for a settled entry: even two unknown paths let the call go
    // on to finish the job.
    ASSERT_TRUE(s.reconcile_cleanup(f.id, Presence::unknown(), Presence::unknown()));
    EXPECT_EQ(s.job("d")->status, JobStatus::Completed);
}

// Counts the statements that read every entry of a job.
int count_job_reads(unsigned, void* ctx, void* p, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql && std::string_view(sql).starts_with("SELECT data FROM cleanup WHERE job_id=")) ++*static_cast<int*>(ctx);
    return 0;
}

// No report reads the job's entries: while one is unresolved an index finds
// it, and the report that resolves the last takes the counts kept beside them.
TEST(FinalizeCleanup, NoReportReadsTheJobsEntries) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry a = planned("c", "a"), b = planned("c", "b"), c = planned("c", "c"), d = planned("c", "d");
    ASSERT_TRUE(s.prepare_cleanup("c", {a, b, c, d}, true));
    int reads = 0;
    sqlite3_trace_v2(StoreAccess::db(s), SQLITE_TRACE_STMT, &count_job_reads, &reads);
    // The steps share one store and depend on their order. Preparing the restore of a makes it
    // unresolved again, so the job is still running after b, c and d are dealt with, and
    // confirming that restore is what ends it.
    const struct {
        const char* what;
        std::function<void()> report;
        JobStatus status;
    } steps[] = {
        {"move confirmed", [&] { trash_it(s, a); }, JobStatus::Running},
        {"move not performed: still unresolved",
         [&] { ASSERT_TRUE(s.reconcile_cleanup(b.id, present(b.expected), Presence::absent())); }, JobStatus::Running},
        {"failure reported", [&] { ASSERT_TRUE(s.mark_cleanup_failed(b.id, "boom")); }, JobStatus::Running},
        {"restore prepared on a resolved entry, unresolved again",
         [&] { ASSERT_TRUE(s.prepare_restore(a.id, Presence::absent(), present(with_ctime(a.expected, 99)))); },
         JobStatus::Running},
        {"aborted", [&] { ASSERT_TRUE(s.abort_cleanup(c.id, present(c.expected), Presence::absent())); },
         JobStatus::Running},
        {"ambiguous move", [&] { ASSERT_TRUE(s.reconcile_cleanup(d.id, present(d.expected), present(d.expected))); },
         JobStatus::Running},
        {"restore confirmed: the last unresolved entry",
         [&] { ASSERT_TRUE(s.reconcile_cleanup(a.id, present(with_ctime(a.expected, 5)), Presence::absent())); },
         JobStatus::Failed},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.report();
        EXPECT_EQ(s.job("c")->status, step.status);
        EXPECT_EQ(reads, 0);
    }
    // Detached here because the counter is destroyed before the store, which was declared first,
    // and a late callback would write through a dead pointer.
    sqlite3_trace_v2(StoreAccess::db(s), 0, nullptr, nullptr);
    // Of the four entries a is restored, and b, c and d need attention, the aborted one included.
    // b is also the one pending intent, since its failure left it in the pending state. Nothing
    // remains trashed, as a has come back.
    EXPECT_EQ(payloads(s, "c").back(),
              R"({"itemsNeedingAttention":3,"itemsRestored":1,"itemsTrashed":0,"pendingRecoveryIntents":1,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

TEST(FinalizeCleanup, SummaryCountsAndStatus) {
    const Store s = memory_store();
    const std::string prefix = R"({"itemsNeedingAttention":)";

    running_cleanup(s, "mixed");
    CleanupEntry c = planned("mixed", "c"), d = planned("mixed", "d");
    ASSERT_TRUE(s.prepare_cleanup("mixed", {c, d}, true));
    trash_it(s, c);
    ASSERT_TRUE(s.prepare_restore(c.id, Presence::absent(), present(with_ctime(c.expected, 99))));
    ASSERT_TRUE(s.reconcile_cleanup(c.id, present(with_ctime(c.expected, 5)), Presence::absent()));
    EXPECT_EQ(s.job("mixed")->status, JobStatus::Running);
    trash_it(s, d);
    EXPECT_EQ(s.job("mixed")->status, JobStatus::Completed);
    // An entry is counted by where it ended: c passed through the Trash but adds to restored
    // alone.
    EXPECT_EQ(payloads(s, "mixed").back(),
              prefix + R"(0,"itemsRestored":1,"itemsTrashed":1,"pendingRecoveryIntents":0,"status":"completed",)"
                       R"("type":"cleanupFinished"})");

    running_cleanup(s, "failing");
    CleanupEntry e = planned("failing", "e"), f = planned("failing", "f");
    ASSERT_TRUE(s.prepare_cleanup("failing", {e, f}, true));
    trash_it(s, e);
    auto marked = s.mark_cleanup_failed(f.id, "Native move could not be confirmed");
    ASSERT_TRUE(marked.has_value());
    // The failure is kept beside the state, not in it; this entry therefore counts both as needing
    // attention and as a pending intent in the summary below.
    EXPECT_EQ(marked->state, CleanupState::PendingTrash);
    const Job failed = *s.job("failing");
    EXPECT_EQ(failed.status, JobStatus::Failed);
    EXPECT_EQ(payloads(s, "failing").back(),
              prefix + R"(1,"itemsRestored":0,"itemsTrashed":1,"pendingRecoveryIntents":1,"status":"failed",)"
                       R"("type":"cleanupFinished"})");
    // a finished job is never finished again
    EXPECT_EQ(*s.finalize_cleanup_job("failing"), failed);
    ASSERT_TRUE(s.reconcile_cleanup(f.id, Presence::absent(), present(with_ctime(f.expected, 1))));
    EXPECT_EQ(payloads(s, "failing").size(), 2u);  // running, the summary, nothing more

    // a failure reported on a trashed entry keeps its state and fails the job
    // a failure reported on a trashed entry keeps its state and fails the job
    running_cleanup(s, "late2");
    CleanupEntry i = planned("late2", "i");
    ASSERT_TRUE(s.prepare_cleanup("late2", {i}, true));
    // Changes the state without going through the journal, so the entry is trashed while its job
    // is still running.
    exec_on(s, "UPDATE cleanup SET data=json_set(data,'$.state','trashed') WHERE id='late2:i'");
    auto m = s.mark_cleanup_failed(i.id, "second");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->state, CleanupState::Trashed);
    EXPECT_EQ(m->terminal_error, "second");
    // The one entry appears twice, as trashed by its state and as needing attention by its
    // failure. Nothing is pending, so the job can end.
    EXPECT_EQ(payloads(s, "late2").back(),
              prefix + R"(1,"itemsRestored":0,"itemsTrashed":1,"pendingRecoveryIntents":0,"status":"failed",)"
                       R"("type":"cleanupFinished"})");
    auto empty = s.mark_cleanup_failed(i.id, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().detail, "empty identifier/version");
}

TEST(FinalizeCleanup, LeavesOtherJobsAlone) {
    const Store s = memory_store();
    running_cleanup(s, "empty");
    EXPECT_EQ(s.finalize_cleanup_job("empty")->status, JobStatus::Running);  // no entry: never finishes
    ASSERT_TRUE(s.create_job("scan", "filesystem"));
    ASSERT_TRUE(s.transition_job("scan", JobStatus::Running, false));
    EXPECT_EQ(s.finalize_cleanup_job("scan")->status, JobStatus::Running);
    EXPECT_EQ(s.finalize_cleanup_job("nope").error().kind, StoreError::NotFound);
    running_cleanup(s, "c");
    CleanupEntry e = planned("c", "x");
    ASSERT_TRUE(s.prepare_cleanup("c", {e}, true));
    ASSERT_TRUE(s.reconcile_cleanup(e.id, present(e.expected), Presence::absent()));  // not performed
    EXPECT_EQ(s.job("c")->status, JobStatus::Running);
    ASSERT_TRUE(s.transition_job("c", JobStatus::Cancelled, false));
    // Settles every entry, which leaves the cancelled status as the sole reason not to finish the
    // job.
    exec_on(s, "UPDATE cleanup SET data=json_set(data,'$.state','aborted')");
    EXPECT_EQ(s.finalize_cleanup_job("c")->status, JobStatus::Cancelled);
}

TEST(CleanupReads, PendingListsEveryJobInInsertionOrder) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    running_cleanup(s, "d");
    CleanupEntry a = planned("c", "a"), b = planned("d", "b"), c = planned("c", "c"), d = planned("c", "d");
    ASSERT_TRUE(s.prepare_cleanup("c", {a}, true));
    ASSERT_TRUE(s.prepare_cleanup("d", {b}, true));
    ASSERT_TRUE(s.prepare_cleanup("c", {c, d}, true));
    trash_it(s, a);
    trash_it(s, d);
    ASSERT_TRUE(s.prepare_restore(d.id, Presence::absent(), present(with_ctime(d.expected, 99))));
    ASSERT_TRUE(s.mark_cleanup_failed(c.id, "boom"));
    auto pending = s.pending_cleanup();
    ASSERT_TRUE(pending.has_value());
    std::vector<std::string> ids;
    for (const auto& e : *pending) ids.push_back(e.id);
    // a is gone because it is trashed. c stays despite its failure, as its state is still pending,
    // and d stands where it was first inserted although it left the list and came back.
    EXPECT_EQ(ids, (std::vector<std::string>{"d:b", "c:c", "c:d"}));

    // Valid JSON, but not a cleanup entry. Both lists must fail as a whole instead of leaving the
    // row out.
    exec_on(s, "UPDATE cleanup SET data='{\"id\":1}' WHERE id='c:c'");
    for (auto r : {s.pending_cleanup(), s.cleanup_entries("c")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Serialization);
    }
    EXPECT_EQ(s.cleanup_entry("c:c").error().kind, StoreError::Serialization);
    EXPECT_EQ(s.cleanup_entry("c:zz").error().display(), "record not found: c:zz");
}

TEST(CleanupReads, OriginalsCoverPathsByWholeComponents) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "a", "/data/a"), planned("c", "b", "/data/x/b.txt")}, true));
    const auto originals = s.cleanup_originals("c");
    ASSERT_TRUE(originals.has_value());
    // Repeated slashes, a lone dot and a trailing slash do not matter, while a relative path or
    // one with a dot-dot is not covered. Coverage runs downwards: /data/a/b/c lies under /data/a,
    // but /data does not, and /data/x/b.txt.1 shares only leading bytes with an original.
    const struct {
        const char* path;
        bool covered;
    } cases[] = {
        {"/data/a", true},          {"/data/a/b/c", true}, {"//data///a/", true}, {"/data/./a/k", true},
        {"/data/x/b.txt", true},    {"/data/ab", false},   {"/data", false},      {"/", false},
        {"/data/x/b", false},       {"/data/x", false},    {"data/a", false},     {"/data/../data/a", false},
        {"/data/x/b.txt.1", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ((*originals)->covers(c.path), c.covered) << c.path;
}

// The originals are read once, yet every added, removed or moved row of any
// job, by the journal or by hand, shows in the next answer.
TEST(CleanupReads, OriginalsFollowTheRowsOfTheJob) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    running_cleanup(s, "d");
    const CleanupEntry a = planned("c", "a", "/data/a");
    ASSERT_TRUE(s.prepare_cleanup("c", {a}, true));
    ASSERT_TRUE(s.prepare_cleanup("d", {planned("d", "k", "/data/k")}, true));
    // Asks the store anew on every call, so an answer kept too long would show. EXPECT is used
    // since a failing ASSERT returns void, which a lambda returning bool does not allow.
    const auto covers = [&](const std::string& job, const std::string& path) {
        auto r = s.cleanup_originals(job);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r && (*r)->covers(path);
    };
    const auto kept = s.cleanup_originals("c").value();
    EXPECT_FALSE(covers("c", "/data/k/keeper"));
    EXPECT_TRUE(covers("d", "/data/k/keeper"));
    ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "b", "/data/b")}, true));
    EXPECT_TRUE(covers("c", "/data/b/keeper"));
    trash_it(s, a);  // a receipt rewrites the row only
    EXPECT_TRUE(covers("c", "/data/a"));
    // One row changes jobs, so the answers for both have to be renewed: c gains /data/k and d
    // loses it.
    exec_on(s, "UPDATE cleanup SET job_id='c' WHERE id='d:k'");
    EXPECT_TRUE(covers("c", "/data/k/keeper"));
    EXPECT_FALSE(covers("d", "/data/k/keeper"));
    exec_on(s, "DELETE FROM cleanup WHERE id='c:b'");
    EXPECT_FALSE(covers("c", "/data/b/keeper"));
    EXPECT_TRUE(kept->covers("/data/a/x"));  // an answer already handed out stays whole

    // a row the decoder refuses fails the read, every time, as the entries' read does
    exec_on(s, "INSERT INTO cleanup(id,job_id,data) VALUES ('c:z','c','{\"id\":1}')");
    for (int i = 0; i < 2; ++i) {
        auto r = s.cleanup_originals("c");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), s.cleanup_entries("c").error().display());
    }
}

// Rows read inside a transaction that is then rolled back leave nothing behind.
TEST(CleanupReads, OriginalsReadInARolledBackTransactionAreNotKept) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "a", "/data/a")}, true));
    // Copies a's row under a new id with the path changed, and leaves the transaction open. The
    // next read sees that row, so an answer kept from it would be wrong once the transaction is
    // rolled back.
    exec_on(s,
            "BEGIN; INSERT INTO cleanup(id,job_id,data) SELECT 'c:b',job_id,replace(data,'/data/a','/data/b') "
            "FROM cleanup WHERE id='c:a'");
    EXPECT_TRUE(s.cleanup_originals("c").value()->covers("/data/b/keeper"));
    exec_on(s, "ROLLBACK");
    EXPECT_FALSE(s.cleanup_originals("c").value()->covers("/data/b/keeper"));
    EXPECT_TRUE(s.cleanup_originals("c").value()->covers("/data/a/keeper"));
}

// The store stops between the last entry's resolution and the job's end (a
// state left by a process that died mid-write, or by an older build).
TEST(CleanupRecovery, OpeningFinishesResolvedJobsOnly) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    CleanupEntry done = planned("done", "a"), waiting = planned("waiting", "b");
    {
        // Both jobs are still running when the scope closes the store, as a stopped process would
        // leave them.
        Store s = open_store(path);
        running_cleanup(s, "done");
        running_cleanup(s, "waiting");
        ASSERT_TRUE(s.prepare_cleanup("done", {done}, true));
        ASSERT_TRUE(s.prepare_cleanup("waiting", {waiting}, true));
    }
    CleanupEntry resolved = done;
    resolved.state = CleanupState::Trashed;
    resolved.trash_snapshot = with_ctime(done.expected, 99);
    // Resolves the entry in the file while no store is open, so nothing has finished its job yet.
    raw_exec(path, "UPDATE cleanup SET data='" + *resolved.serialize() + "' WHERE id='done:a'");

    Store s = open_store(path);
    EXPECT_EQ(s.job("done")->status, JobStatus::Completed);
    const auto events = payloads(s, "done");
    // Start, interruption and summary, in that order: opening first pauses the running job and
    // then finishes it because its entry is resolved.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[1].find("interrupted_process"), std::string::npos);
    EXPECT_EQ(events[2], R"({"itemsNeedingAttention":0,"itemsRestored":0,"itemsTrashed":1,)"
                         R"("pendingRecoveryIntents":0,"status":"completed","type":"cleanupFinished"})");
    EXPECT_EQ(s.job("waiting")->status, JobStatus::Paused);
    EXPECT_EQ(*s.cleanup_entry(waiting.id), waiting);
    EXPECT_EQ(payloads(s, "waiting").size(), 2u);

    // a paused job finishes too, and only once
    ASSERT_TRUE(s.mark_cleanup_failed(waiting.id, "gave up"));
    EXPECT_EQ(s.job("waiting")->status, JobStatus::Failed);
}

TEST(CleanupRecovery, AnUnreadableEntryFailsTheOpenAndChangesNothing) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        ASSERT_TRUE(s.prepare_cleanup("c", {planned("c", "a")}, true));
    }
    raw_exec(path, "UPDATE cleanup SET data='{' WHERE id='c:a'");
    // Initialised by hand on a bare connection so that the error can be inspected.
    auto db = open_connection(path);
    ASSERT_TRUE(db.has_value());
    auto s = StoreAccess::initialize(*db);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, StoreError::Serialization);
    // the failed open rolled back: the job is paused only by the next good open
    raw_exec(path, "UPDATE cleanup SET data='" + *planned("c", "a").serialize() + "' WHERE id='c:a'");
    Store again = open_store(path);
    EXPECT_EQ(again.job("c")->status, JobStatus::Paused);
    EXPECT_EQ(payloads(again, "c").size(), 2u);
}

}  // namespace
}  // namespace ov_store

namespace ov_store {
namespace {

using namespace ov_store::testing;

TEST(CleanupJournal, WritesRefusedWhileAnObservationBatchIsOpen) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry e = planned("c", "x");
    ASSERT_TRUE(s.prepare_cleanup("c", {e}, true));
    ASSERT_TRUE(s.begin_observation_batch());
    // A generic lambda, because the calls return different value types. The kind is checked too,
    // so a refusal for another cause does not pass.
    const auto refused = [](const auto& r) { return !r.has_value() && r.error().kind == StoreError::Database; };
    EXPECT_TRUE(refused(s.prepare_cleanup("c", {planned("c", "y")}, true)));
    // Outside a batch this would confirm the move, so the refusal is due to the batch alone.
    EXPECT_TRUE(refused(s.reconcile_cleanup(e.id, Presence::absent(), present(e.expected))));
    EXPECT_TRUE(refused(s.mark_cleanup_failed(e.id, "boom")));
    EXPECT_TRUE(refused(s.finalize_cleanup_job("c")));
    // the move check reads the job through the batch
    EXPECT_TRUE(*s.validate_trash_move(e.id, present(e.expected), Presence::absent()));
    ASSERT_TRUE(s.commit_observation_batch());
    // Committing the batch must bring along nothing of the refused calls: the entry is as prepared
    // and c:y was not added.
    EXPECT_EQ(*s.cleanup_entry(e.id), e);
    EXPECT_EQ(rows(s, "cleanup"), 1);
}

}  // namespace
}  // namespace ov_store
