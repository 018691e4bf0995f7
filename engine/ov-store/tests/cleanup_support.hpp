/*
 * Builds entries with predictable snapshots, brings a job and its entries to the state a test
 * needs, and reads or patches the database beneath the store. The usual order is running_cleanup,
 * then the store's prepare_cleanup with entries from planned, then trash_it. The SQL helpers use
 * the store's own connection, so they share its open transaction.
 */
#pragma once
// Cleanup jobs and entries for the journal's tests.

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "test_support.hpp"

namespace ov_store::testing {

// The fingerprint follows from the inode, 101 giving "fp101", so equal arguments give equal
// snapshots.
inline Snapshot snapshot(std::uint64_t inode, std::uint64_t allocated = 4096) {
    return Snapshot{FileIdentity{1, inode, 0100644, 1, 10, 5, 6}, "fp" + std::to_string(inode), allocated, 1};
}
// Takes its snapshot by value, so the caller's stays as it was.
inline Snapshot with_ctime(Snapshot s, __int128 ctime) {
    s.identity.changed_ns = ctime;
    return s;
}

inline CleanupEntry planned(const std::string& job, const std::string& name, std::string original = {},
                            std::string trash = {}, std::uint64_t inode = 0) {
    // Shared by all calls in the program and never reset. An inode of 0 means take the next one,
    // starting at 101, so tests should not rely on particular numbers.
    static std::uint64_t next_inode = 100;
    CleanupEntry e;
    e.id = job + ":" + name;
    e.job_id = job;
    e.original = original.empty() ? "/data/" + name : std::move(original);
    e.trash = trash.empty() ? "/data/.Trash/" + name : std::move(trash);
    e.expected = snapshot(inode ? inode : ++next_inode);
    e.source_finding_id = name;
    return e;
}

inline void running_cleanup(const Store& s, const std::string& id) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(s.create_job(id, "cleanup").has_value());
    ASSERT_TRUE(s.transition_job(id, JobStatus::Running, false).has_value());
}

inline Presence present(const Snapshot& s) { return Presence::present(s); }

// Moves an entry to `trashed` as a confirmed move does: the Trash copy differs
// in its change time only.
inline CleanupEntry trash_it(const Store& s, const CleanupEntry& e) {
    auto r = s.reconcile_cleanup(e.id, Presence::absent(), present(with_ctime(e.expected, 99)));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->state, CleanupState::Trashed);
    return *r;
}

inline std::int64_t rows(const Store& s, const std::string& from) {
    sqlite3_stmt* st = nullptr;
    // The text goes in unquoted after FROM, so it may carry a WHERE clause.
    EXPECT_EQ(sqlite3_prepare_v2(StoreAccess::db(s), ("SELECT count(*) FROM " + from).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

inline void exec_on(const Store& s, const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(StoreAccess::db(s), sql.c_str(), nullptr, nullptr, &err);
    // Copied before the buffer is freed; SQLite leaves the pointer null on success.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The payloads of a job's events, as stored.
inline std::vector<std::string> payloads(const Store& s, const std::string& job) {
    std::vector<std::string> out;
    auto events = s.events(job, 0, 1000);
    EXPECT_TRUE(events.has_value());
    for (const auto& e : *events) out.push_back(e.payload.dump());
    return out;
}

}  // namespace ov_store::testing
