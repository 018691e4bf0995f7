/*
 * Helpers for store tests. Some go past the store's methods to its SQLite connection to read or
 * change rows, others use the public calls to create jobs and record batches. Direct SQL shares
 * the store's connection, so it sees and joins a transaction that is open there.
 */
#pragma once
// Small helpers for the tests of findings, checkpoints and batches.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "sqlite.hpp"
#include "test_support.hpp"

namespace ov_store::testing {

// Malformed text throws, so a typing error in a test fails that test at once.
inline nlohmann::json js(std::string_view text) { return nlohmann::json::parse(text); }

// First column of the first row as text ("" for none or NULL).
inline std::string query_text(Store& s, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(StoreAccess::db(s), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(StoreAccess::db(s)) << " in " << sql;
        return {};
    }
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The column text belongs to the statement, so it is copied into out before this call frees
    // it.
    sqlite3_finalize(st);
    return out;
}

// The leading 0 makes an empty result read as 0, and "12" becomes "012", still decimal 12. The
// prefix suits non-negative values.
inline long long query_int(Store& s, const std::string& sql) { return std::stoll("0" + query_text(s, sql)); }

inline void exec_ok(Store& s, const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(StoreAccess::db(s), sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    // A fatal assertion leaves just this helper; the calling test goes on.
    ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << sql;
}

// A job in status running.
inline void running_job(Store& s, const std::string& id, const std::string& kind = "filesystem") {
    ASSERT_TRUE(s.create_job(id, kind).has_value());
    ASSERT_TRUE(s.transition_job(id, JobStatus::Running, false).has_value());
}

// A failed call is reported but does not stop the test; the caller then gets -1.
inline std::int64_t record(Store& s, const std::string& job, std::vector<FindingWrite> findings,
                           std::optional<nlohmann::json> payload = std::nullopt,
                           nlohmann::json event = {{"type", "progress"}}) {
    auto r = s.record_batch(job, event, findings, payload);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(-1);
}

// Everything a test may want to compare before and after a refused call.
struct Tables {
    std::string jobs, events, findings, checkpoints;
    bool operator==(const Tables&) const = default;
};
// The inner ORDER BY keeps the joined text repeatable, so equal rows compare equal. An empty table
// gives NULL, hence "".
inline Tables tables(Store& s) {
    return {
        query_text(s, "SELECT group_concat(id||data,'|') FROM (SELECT * FROM jobs ORDER BY id)"),
        query_text(s, "SELECT group_concat(sequence||job_id||data,'|') FROM (SELECT * FROM events ORDER BY sequence)"),
        query_text(s, "SELECT group_concat(job_id||id||data,'|') FROM (SELECT * FROM findings ORDER BY job_id,id)"),
        query_text(s, "SELECT group_concat(job_id||data,'|') FROM (SELECT * FROM checkpoints ORDER BY job_id)")};
}

}  // namespace ov_store::testing
