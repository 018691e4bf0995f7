#pragma once
// Temporary folders and store files for the store's tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "ov_store/store.hpp"
#include "store_impl.hpp"

namespace ov_store::testing {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ov-store-test-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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
