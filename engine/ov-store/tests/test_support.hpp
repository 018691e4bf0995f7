#pragma once
// Store files for the store's tests (their folders come from the shared test support).

#include <stdexcept>
#include <string>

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

}  // namespace ov_store::testing
