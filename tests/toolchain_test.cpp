#include <blake3.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db open_memory_db() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(":memory:", &raw);
    Db db(raw);
    EXPECT_EQ(rc, SQLITE_OK) << (raw ? sqlite3_errmsg(raw) : "out of memory");
    return db;
}

// Runs a query yielding one text value into out; returns the SQLite result code.
int query_text(sqlite3* db, const char* sql, std::string& out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

TEST(Sqlite, HeaderAndLibraryArePinnedVersion) {
    EXPECT_GE(sqlite3_libversion_number(), 3051000);
    // A mismatch means some other sqlite3.h or libsqlite3 got in.
    EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
}

TEST(Sqlite, BuiltWithOurOptions) {
    EXPECT_TRUE(sqlite3_compileoption_used("THREADSAFE=2"));
    EXPECT_EQ(sqlite3_threadsafe(), 2);
    EXPECT_TRUE(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"));

    // SQLITE_DQS=0: a double-quoted unknown identifier is an error, not a string.
    Db db = open_memory_db();
    ASSERT_TRUE(db);
    std::string out;
    EXPECT_NE(query_text(db.get(), R"(SELECT "no_such_column")", out), SQLITE_OK);
}

TEST(Sqlite, JsonFunctionsWork) {
    Db db = open_memory_db();
    ASSERT_TRUE(db);
    std::string out;
    ASSERT_EQ(query_text(db.get(), R"(SELECT json_extract('{"a":{"b":[1,"two"]}}', '$.a.b[1]'))", out), SQLITE_OK)
        << sqlite3_errmsg(db.get());
    EXPECT_EQ(out, "two");
}

// Hashes input fed in pieces of the given size (0: all at once).
std::string blake3_hex(std::string_view input, std::size_t piece) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    if (piece == 0) piece = input.size() + 1;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        blake3_hasher_update(&hasher, input.data() + at, std::min(piece, input.size() - at));
    }
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xf]);
    }
    return hex;
}

// The official test-vector input: byte i is i % 251.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

TEST(Blake3, KnownVectors) {
    struct Case {
        const char* name;
        std::string input;
        const char* hex;
    };
    // The large inputs span many 1 KiB chunks, so they run through the SIMD
    // code the dispatcher picks on this machine.
    const std::vector<Case> cases = {
        {"empty", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {"abc", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
        {"pattern-1025", pattern(1025), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {"pattern-31744", pattern(31744), "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blake3_hex(c.input, 0), c.hex);
        // Feeding the same bytes in odd-sized pieces must not change the digest.
        EXPECT_EQ(blake3_hex(c.input, 7), c.hex);
        EXPECT_EQ(blake3_hex(c.input, 4096 + 3), c.hex);
    }
}

}  // namespace
