// The counts kept beside a cleanup job's entries against a recount of the
// decoded entries, through every way an entry changes.

#include <array>
#include <cstdint>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "cleanup_support.hpp"
#include "ov_store/testing/fault_vfs.hpp"

namespace ov_store {
namespace {

using namespace ov_store::testing;

// entries, attention, restored, trashed, pending, odd
using Counts = std::array<std::int64_t, 6>;

Counts kept(const Store& s, const std::string& job) {
    Counts c{};
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(StoreAccess::db(s),
                                 "SELECT entries,attention,restored,trashed,pending,odd FROM cleanup_tally "
                                 "WHERE job_id=?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, job.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < 6; ++i) c[static_cast<std::size_t>(i)] = sqlite3_column_int64(st, i);
    sqlite3_finalize(st);
    return c;
}

Counts recount(const Store& s, const std::string& job) {
    Counts c{};
    auto entries = s.cleanup_entries(job);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : *entries) {
        ++c[0];
        c[1] += e.terminal_error || e.state == CleanupState::NeedsAttention || e.state == CleanupState::Aborted;
        c[2] += e.state == CleanupState::Restored;
        c[3] += e.state == CleanupState::Trashed;
        c[4] += e.state == CleanupState::PendingTrash || e.state == CleanupState::PendingRestore;
    }
    return c;
}

std::string summary(const Counts& c, std::string_view status) {
    return R"({"itemsNeedingAttention":)" + std::to_string(c[1]) + R"(,"itemsRestored":)" + std::to_string(c[2]) +
           R"(,"itemsTrashed":)" + std::to_string(c[3]) + R"(,"pendingRecoveryIntents":)" + std::to_string(c[4]) +
           R"(,"status":")" + std::string(status) + R"(","type":"cleanupFinished"})";
}

bool running(JobStatus s) { return s == JobStatus::Running || s == JobStatus::Paused; }

// Random reports on a few entries: after every step the kept counts are the
// recount, and a job that ends says so with the recount in its summary.
TEST(CleanupTally, RandomReportsKeepTheRecount) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Store s = memory_store();
        const std::string job = "c";
        running_cleanup(s, job);
        std::vector<CleanupEntry> entries;
        for (int i = 0; i < 5; ++i) entries.push_back(planned(job, "e" + std::to_string(i)));
        ASSERT_TRUE(s.prepare_cleanup(job, entries, true));
        std::mt19937 rng(seed);
        const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        for (int step = 0; step < 30; ++step) {
            const CleanupEntry& e = entries[pick(5)];
            const CleanupEntry now = *s.cleanup_entry(e.id);
            const Snapshot moved = with_ctime(e.expected, 99);
            const Snapshot back = now.trash_snapshot ? with_ctime(*now.trash_snapshot, 7) : moved;
            const Presence trash_at[] = {Presence::absent(), present(moved), present(e.expected), Presence::unknown()};
            const Presence original_at[] = {Presence::absent(), present(e.expected), present(back),
                                            Presence::unknown()};
            const JobStatus before = s.job(job)->status;
            switch (pick(7)) {
                case 0:
                case 1: (void)s.reconcile_cleanup(e.id, original_at[pick(4)], trash_at[pick(4)]); break;
                case 2: (void)s.mark_cleanup_failed(e.id, "boom " + std::to_string(step)); break;
                case 3:
                    if (now.trash_snapshot)
                        (void)s.prepare_restore(e.id, Presence::absent(), present(*now.trash_snapshot));
                    break;
                case 4: (void)s.abort_cleanup(e.id, present(e.expected), Presence::absent()); break;
                case 5:
                    if (now.trash_snapshot)
                        (void)s.refresh_trash_ctime(e.id, *now.trash_snapshot, with_ctime(*now.trash_snapshot, step));
                    break;
                case 6:  // a write that passes the store by
                    exec_on(s, "UPDATE cleanup SET data=json_set(data,'$.state','trashed') WHERE id='" + e.id + "'");
                    break;
            }
            const Counts expected = recount(s, job);
            ASSERT_EQ(kept(s, job), expected) << "step " << step;
            const JobStatus after = s.job(job)->status;
            if (running(before) && !running(after))
                EXPECT_EQ(payloads(s, job).back(), summary(expected, status_name(after)));
        }
    }
}

// A file written without the counts: they are counted once on opening, and the
// job then ends with the summary of its decoded entries.
TEST(CleanupTally, AStoreWithoutCountsIsCountedOnOpening) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    CleanupEntry a = planned("c", "a"), b = planned("c", "b"), c = planned("c", "c"), d = planned("d", "d");
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        running_cleanup(s, "d");
        ASSERT_TRUE(s.prepare_cleanup("c", {a, b, c}, true));
        ASSERT_TRUE(s.prepare_cleanup("d", {d}, true));
        trash_it(s, a);
        ASSERT_TRUE(s.mark_cleanup_failed(b.id, "boom"));
    }
    strip_to_schema(path);
    // written without the counts, as another program or a build before them would
    raw_exec(path, "UPDATE cleanup SET data=json_set(data,'$.state','restored') WHERE id='c:a'");

    Store s = open_store(path);
    for (const char* job : {"c", "d"}) EXPECT_EQ(kept(s, job), recount(s, job)) << job;
    ASSERT_TRUE(s.reconcile_cleanup(c.id, Presence::absent(), present(with_ctime(c.expected, 3))));
    EXPECT_EQ(s.job("c")->status, JobStatus::Failed);
    EXPECT_EQ(payloads(s, "c").back(),
              R"({"itemsNeedingAttention":1,"itemsRestored":1,"itemsTrashed":1,"pendingRecoveryIntents":1,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

// A version-1 file is used without change: the counts live on the connection
// and follow entries added, changed and removed, and the jobs end with them.
TEST(CleanupTally, AVersionOneFileIsLeftAsItWasWhileItsCountsFollowEveryChange) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    CleanupEntry a = planned("c", "a"), b = planned("c", "b"), c = planned("c", "c");
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        ASSERT_TRUE(s.prepare_cleanup("c", {a, b, c}, true));
        trash_it(s, a);
    }
    strip_to_schema(path);
    const std::vector<std::string> schema = file_schema(path);
    {
        Store s = open_store(path);
        EXPECT_EQ(file_schema(StoreAccess::db(s)), schema);
        EXPECT_EQ(kept(s, "c"), recount(s, "c"));
        running_cleanup(s, "d");
        CleanupEntry d = planned("d", "d"), e = planned("d", "e");
        ASSERT_TRUE(s.prepare_cleanup("d", {d, e}, true));  // added
        EXPECT_EQ(kept(s, "d"), recount(s, "d"));
        ASSERT_TRUE(s.mark_cleanup_failed(b.id, "boom"));  // changed
        exec_on(s, "DELETE FROM cleanup WHERE id='" + e.id + "'");  // removed: only a raw write does that
        for (const char* job : {"c", "d"}) EXPECT_EQ(kept(s, job), recount(s, job)) << job;

        // The last unresolved entry of each job ends it with the counts.
        trash_it(s, d);
        EXPECT_EQ(s.job("d")->status, JobStatus::Completed);
        EXPECT_EQ(payloads(s, "d").back(), summary(recount(s, "d"), "completed"));
        ASSERT_TRUE(s.reconcile_cleanup(c.id, Presence::absent(), present(with_ctime(c.expected, 3))));
        EXPECT_EQ(s.job("c")->status, JobStatus::Failed);
        EXPECT_EQ(payloads(s, "c").back(), summary(recount(s, "c"), "failed"));
        EXPECT_EQ(file_schema(StoreAccess::db(s)), schema);
    }
    EXPECT_EQ(file_schema(path), schema);
}

// A file from a build that kept the counts in the file itself: the open drops
// that table, its triggers and its indexes, and counts the entries afresh
// rather than trusting what the table said.
TEST(CleanupTally, AnEarlierBuildsObjectsInTheFileAreDroppedAtOpen) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    CleanupEntry a = planned("c", "a"), b = planned("c", "b");
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        ASSERT_TRUE(s.prepare_cleanup("c", {a, b}, true));
        trash_it(s, a);
    }
    strip_to_schema(path);
    const std::vector<std::string> schema = file_schema(path);
    raw_exec(path,
             "CREATE TABLE cleanup_tally(job_id TEXT PRIMARY KEY, entries INTEGER NOT NULL, attention INTEGER NOT NULL,"
             " restored INTEGER NOT NULL, trashed INTEGER NOT NULL, pending INTEGER NOT NULL, odd INTEGER NOT NULL)"
             " WITHOUT ROWID;"
             "INSERT INTO cleanup_tally VALUES('c',7,7,7,7,0,0);"
             "CREATE TRIGGER cleanup_tally_insert AFTER INSERT ON cleanup BEGIN SELECT 1; END;"
             "CREATE TRIGGER cleanup_tally_update AFTER UPDATE OF job_id,data ON cleanup BEGIN SELECT 1; END;"
             "CREATE TRIGGER cleanup_tally_delete AFTER DELETE ON cleanup BEGIN SELECT 1; END;"
             "CREATE INDEX cleanup_unresolved ON cleanup(job_id) WHERE json_extract(data,'$.state')='pending_trash';"
             "CREATE INDEX findings_actionable ON findings(job_id,json_extract(data,'$.path')) WHERE "
             "json_extract(data,'$.action') IN ('trash','tool');");
    ASSERT_NE(file_schema(path), schema);
    {
        Store s = open_store(path);
        EXPECT_EQ(file_schema(StoreAccess::db(s)), schema);
        EXPECT_EQ(kept(s, "c"), recount(s, "c"));
        trash_it(s, b);
        EXPECT_EQ(payloads(s, "c").back(), summary(recount(s, "c"), "completed"));
    }
    EXPECT_EQ(file_schema(path), schema);
}

// An entry whose text the counts cannot classify sends the job's end back to
// its decoded entries, which refuse it as before; mended, the counts are right.
TEST(CleanupTally, AnUnclassifiedEntryIsDecoded) {
    const Store s = memory_store();
    running_cleanup(s, "c");
    CleanupEntry a = planned("c", "a"), b = planned("c", "b");
    ASSERT_TRUE(s.prepare_cleanup("c", {a, b}, true));
    trash_it(s, a);
    for (const char* text : {"{", R"({"id":1})", "[]"}) {
        SCOPED_TRACE(text);
        exec_on(s, std::string("UPDATE cleanup SET data='") + text + "' WHERE id='c:a'");
        EXPECT_EQ(kept(s, "c")[5], 1);
        auto r = s.mark_cleanup_failed(b.id, "boom");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Serialization);
        EXPECT_EQ(s.job("c")->status, JobStatus::Running);
    }
    CleanupEntry settled = a;
    settled.state = CleanupState::Trashed;
    settled.terminal_error = "kept";
    exec_on(s, "UPDATE cleanup SET data='" + *settled.serialize() + "' WHERE id='c:a'");
    EXPECT_EQ(kept(s, "c"), recount(s, "c"));
    ASSERT_TRUE(s.mark_cleanup_failed(b.id, "boom"));
    EXPECT_EQ(payloads(s, "c").back(),
              R"({"itemsNeedingAttention":2,"itemsRestored":0,"itemsTrashed":1,"pendingRecoveryIntents":1,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

// JSON that SQLite reads but the store's decoder refuses: such an entry is
// counted neither at open nor by the triggers, so the job cannot end over it;
// mended, the job ends with the right summary.
TEST(CleanupTally, AnEntryTheDecoderRefusesIsNeverCounted) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct {
        const char* name;
        std::string planted;  // an SQL expression over the trashed entry's text
    } cases[] = {
        {"negative size", R"(replace(data,'"allocated_bytes":4096','"allocated_bytes":-1'))"},
        {"size of 2^64", R"(replace(data,'"allocated_bytes":4096','"allocated_bytes":18446744073709551616'))"},
        {"size of 1e400", R"(replace(data,'"allocated_bytes":4096','"allocated_bytes":1e400'))"},
        {"repeated key", R"('{"state":"trashed",' || substr(data,2))"},
        {"nested 200 deep", R"('{"deep":)" + deep + R"(,' || substr(data,2))"},
        {"NUL after the value", "data || char(0)"},
        {"lone surrogate", R"(replace(data,'"/data/a"','"/data/a\ud800"'))"},
        {"BLOB", "CAST(data AS BLOB)"},
    };
    // A failed assertion ends its case only.
    const auto check = [](const std::string& planted) {
        TempDir dir;
        const std::string path = dir.file("engine.sqlite");
        CleanupEntry a = planned("c", "a"), b = planned("c", "b");
        std::string mended;
        {
            Store s = open_store(path);
            running_cleanup(s, "c");
            ASSERT_TRUE(s.prepare_cleanup("c", {a, b}, true));
            mended = *trash_it(s, a).serialize();
        }
        const std::string plant = "UPDATE cleanup SET data=" + planted + " WHERE id='c:a'";
        raw_exec(path, plant);
        Store s = open_store(path);
        // counted at open
        EXPECT_EQ(kept(s, "c")[5], 1);
        EXPECT_FALSE(s.cleanup_entries("c").has_value());
        ASSERT_FALSE(s.mark_cleanup_failed(b.id, "boom").has_value());
        EXPECT_EQ(s.job("c")->status, JobStatus::Paused);
        // and by the triggers
        exec_on(s, "UPDATE cleanup SET data='" + mended + "' WHERE id='c:a'");
        EXPECT_EQ(kept(s, "c"), recount(s, "c"));
        exec_on(s, plant);
        EXPECT_EQ(kept(s, "c")[5], 1);
        ASSERT_FALSE(s.mark_cleanup_failed(b.id, "boom").has_value());
        EXPECT_EQ(s.job("c")->status, JobStatus::Paused);
        exec_on(s, "UPDATE cleanup SET data='" + mended + "' WHERE id='c:a'");
        ASSERT_TRUE(s.mark_cleanup_failed(b.id, "boom"));
        EXPECT_EQ(s.job("c")->status, JobStatus::Failed);
        EXPECT_EQ(payloads(s, "c").back(),
                  R"({"itemsNeedingAttention":1,"itemsRestored":0,"itemsTrashed":1,"pendingRecoveryIntents":1,)"
                  R"("status":"failed","type":"cleanupFinished"})");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c.planted);
    }
}

// A report whose commit fails leaves entries and counts as they were, and the
// store opened afterwards (the job paused) ends the job with the right summary.
TEST(CleanupTally, AFailedCommitKeepsEntriesAndCountsTogether) {
    FaultVfs::install();
    TempDir dir;
    const std::string path = "file:" + dir.file("engine.sqlite") + "?vfs=tw_fault";
    CleanupEntry a = planned("c", "a"), b = planned("c", "b"), c = planned("c", "c");
    {
        Store s = open_store(path);
        running_cleanup(s, "c");
        ASSERT_TRUE(s.prepare_cleanup("c", {a, b, c}, true));
    }
    const std::function<bool(const Store&)> reports[] = {
        [&](const Store& s) { return s.reconcile_cleanup(a.id, Presence::absent(), present(a.expected)).has_value(); },
        [&](const Store& s) { return s.mark_cleanup_failed(b.id, "boom").has_value(); },
        [&](const Store& s) {
            return s.prepare_restore(a.id, Presence::absent(), present(*s.cleanup_entry(a.id)->trash_snapshot))
                .has_value();
        },
        [&](const Store& s) { return s.reconcile_cleanup(a.id, present(a.expected), Presence::absent()).has_value(); },
        [&](const Store& s) { return s.abort_cleanup(c.id, present(c.expected), Presence::absent()).has_value(); },
    };
    for (std::size_t i = 0; i < std::size(reports); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        {
            Store s = open_store(path);
            const Counts before = kept(s, "c");
            FaultVfs::failing = true;
            EXPECT_FALSE(reports[i](s));
            FaultVfs::failing = false;
            EXPECT_EQ(kept(s, "c"), before);
        }
        Store s = open_store(path);
        EXPECT_EQ(kept(s, "c"), recount(s, "c"));
        EXPECT_EQ(s.job("c")->status, JobStatus::Paused);
        ASSERT_TRUE(reports[i](s));
        EXPECT_EQ(kept(s, "c"), recount(s, "c"));
    }
    Store s = open_store(path);
    EXPECT_EQ(s.job("c")->status, JobStatus::Failed);
    EXPECT_EQ(payloads(s, "c").back(),
              R"({"itemsNeedingAttention":2,"itemsRestored":1,"itemsTrashed":0,"pendingRecoveryIntents":1,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

}  // namespace
}  // namespace ov_store
