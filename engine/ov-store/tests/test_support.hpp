#pragma once
// Store files for the store's tests (their folders come from the shared test support).

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ov_store/store.hpp"
#include "store_impl.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_store::testing {

using test_support::TempDir;

inline Store open_store(const std::string& path) {
    auto s = Store::open(path);
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
}

inline Store memory_store() {
    auto s = Store::open_in_memory();
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
}

// Runs SQL on a raw connection to a file, outside any store.
inline void raw_exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The file's own schema (never the connection's temporary objects), one
// "type name table sql" line per object.
inline std::vector<std::string> file_schema(sqlite3* db) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT type||' '||name||' '||tbl_name||' '||ifnull(sql,'') FROM main.sqlite_master "
                                 "ORDER BY type,name",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return rows;
}
inline std::vector<std::string> file_schema(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto rows = file_schema(db);
    sqlite3_close(db);
    return rows;
}

// Leaves a file written by a store with the schema alone, as any build that
// keeps nothing of its own in the file leaves it.
inline void strip_to_schema(const std::string& path) {
    raw_exec(path,
             "DROP TRIGGER IF EXISTS cleanup_tally_insert; DROP TRIGGER IF EXISTS cleanup_tally_update;"
             "DROP TRIGGER IF EXISTS cleanup_tally_delete; DROP TABLE IF EXISTS cleanup_tally;"
             "DROP INDEX IF EXISTS cleanup_unresolved; DROP INDEX IF EXISTS findings_actionable;");
}

}  // namespace ov_store::testing
