/*
 * Checks a SQLite VFS layer that joins small journal writes into larger ones, by comparing what
 * comes back with what plain one-by-one writes would leave. The first two tests open files through
 * the layer under names that SQLite itself builds, call the io methods directly and look at the
 * bytes, either through the same handle or in the file on disk. The last test works through a
 * store, whose rollback has to play a real journal back.
 */
#include "coalescing_vfs.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ov_store::testing {
namespace {

using test_support::read_file;
using test_support::write_file;

// A file opened through a layer, closed at the end of the test.
struct OpenFile {
    sqlite3_vfs* vfs;
    // The caller supplies the memory for a VFS's file object, szOsFile bytes of it. The trailing
    // parentheses zero it, so pMethods is null until xOpen sets it.
    std::unique_ptr<char[]> memory;
    sqlite3_file* io() { return reinterpret_cast<sqlite3_file*>(memory.get()); }
    OpenFile(sqlite3_vfs* layer, sqlite3_filename name, int role) : vfs(layer), memory(new char[layer->szOsFile]()) {
        const int flags = role | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        int out = 0;
        EXPECT_EQ(vfs->xOpen(vfs, name, io(), flags, &out), SQLITE_OK);
    }
    ~OpenFile() {
        // A null pMethods after xOpen means there is nothing to close. If it is set, xClose is due
        // even when the open itself failed.
        if (io()->pMethods) io()->pMethods->xClose(io());
    }
    int write(const std::string& bytes, std::int64_t at) {
        return io()->pMethods->xWrite(io(), bytes.data(), static_cast<int>(bytes.size()), at);
    }
    std::int64_t size() {
        sqlite3_int64 n = -1;
        EXPECT_EQ(io()->pMethods->xFileSize(io(), &n), SQLITE_OK);
        return n;
    }
    std::string read_all() {
        std::string out(static_cast<std::size_t>(size()), '\0');
        // xRead reports a short read as an error, so SQLITE_OK here also shows that every byte
        // counted by xFileSize could be read.
        if (!out.empty()) {
            EXPECT_EQ(io()->pMethods->xRead(io(), out.data(), static_cast<int>(out.size()), 0), SQLITE_OK);
        }
        return out;
    }
};

// SQLite keeps the database, journal and WAL names in one allocation, and journal_name points into
// it. It is therefore valid only as long as db_name and is not freed by itself. The tests declare
// Names before their OpenFile objects, so the files close before the names go.
struct Names {
    TempDir dir;
    std::string db = dir.file("store.sqlite");
    sqlite3_filename db_name = nullptr;
    sqlite3_filename journal_name = nullptr;
    Names() {
        write_file(db, "");
        db_name = sqlite3_create_filename(db.c_str(), (db + "-journal").c_str(), (db + "-wal").c_str(), 0, nullptr);
        journal_name = sqlite3_filename_journal(db_name);
    }
    ~Names() { sqlite3_free_filename(db_name); }
};

sqlite3_vfs* layer() {
    // A null name must be caught here, because sqlite3_vfs_find(nullptr) returns the default VFS
    // and the tests would then run against the wrong layer.
    const char* name = coalescing_vfs();
    EXPECT_NE(name, nullptr);
    return sqlite3_vfs_find(name);
}

struct Write {
    std::size_t size;
    std::int64_t at;
};

// What the writes leave in a file, written one by one.
std::string model(const std::vector<Write>& writes) {
    // Each write gets the next letter, in step with the test's own loop, so bytes from a stale or
    // misplaced write show up. Writes {4, 0} and {2, 3} give "aaabb".
    std::string file;
    char fill = 'a';
    for (const Write& w : writes) {
        const std::size_t end = static_cast<std::size_t>(w.at) + w.size;
        // The file only grows: a write inside it keeps the length, and a gap before a write is
        // filled with zeros.
        if (file.size() < end) file.resize(end, '\0');
        file.replace(static_cast<std::size_t>(w.at), w.size, std::string(w.size, fill));
        fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    }
    return file;
}

// Journal records: page number, page, checksum.
std::vector<Write> records(std::size_t count, std::int64_t from) {
    std::vector<Write> out;
    for (std::size_t i = 0; i < count; ++i) {
        // A record takes 4 + 4096 + 4 = 4104 bytes in three adjoining writes, so with from at 512
        // the second record starts at 4616.
        const std::int64_t at = from + static_cast<std::int64_t>(i) * 4104;
        out.push_back({4, at});
        out.push_back({4096, at + 4});
        out.push_back({4, at + 4100});
    }
    return out;
}

std::vector<Write> joined(std::vector<Write> a, const std::vector<Write>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CoalescingFiles, AJournalReadsAndMeasuresAsWrittenWriteByWrite) {
    // The cases vary where a write lands relative to the bytes still pending: right after them,
    // before or inside them, or beyond a gap. Forty records come to 164160 bytes in 120 writes.
    const struct {
        const char* name;
        std::vector<Write> writes;
    } cases[] = {
        {"a header then records", joined({{28, 0}}, records(5, 512))},
        {"more records than one joined write holds", records(40, 0)},
        {"the header rewritten after its records", joined(records(3, 512), {{28, 0}})},
        {"a write inside the pending bytes", joined(records(3, 0), {{100, 50}})},
        {"a gap after the pending bytes", joined(records(2, 0), {{4, 100'000}})},
        {"one write larger than a joined write", {{8, 0}, {100'000, 8}, {4, 100'008}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Names names;
        OpenFile journal(layer(), names.journal_name, SQLITE_OPEN_MAIN_JOURNAL);
        char fill = 'a';
        for (const Write& w : c.writes) {
            ASSERT_EQ(journal.write(std::string(w.size, fill), w.at), SQLITE_OK);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
        }
        const std::string expected = model(c.writes);
        // Nothing has been synced yet, so the size and the read have to account for writes the
        // layer may still be holding.
        EXPECT_EQ(journal.size(), static_cast<std::int64_t>(expected.size()));
        EXPECT_TRUE(journal.read_all() == expected);
    }
}

// The database's pages may only change once the journal that can undo them
// is in the file; a sync makes everything visible to another handle.
TEST(CoalescingFiles, AJournalsBytesReachTheFileBeforeAnyOtherChange) {
    Names names;
    OpenFile journal(layer(), names.journal_name, SQLITE_OPEN_MAIN_JOURNAL);
    OpenFile db(layer(), names.db_name, SQLITE_OPEN_MAIN_DB);
    const auto writes = records(4, 0);
    for (const Write& w : writes) ASSERT_EQ(journal.write(std::string(w.size, 'j'), w.at), SQLITE_OK);
    // This goes to the database handle, yet it has to push the journal's 16416 bytes out to its
    // file first.
    ASSERT_EQ(db.write(std::string(4096, 'd'), 0), SQLITE_OK);
    EXPECT_TRUE(read_file(names.db + "-journal") == std::string(4 * 4104, 'j'));

    for (const Write& w : records(2, 4 * 4104)) ASSERT_EQ(journal.write(std::string(w.size, 'k'), w.at), SQLITE_OK);
    // No database write follows these two records, so only the sync can bring them to the file.
    ASSERT_EQ(journal.io()->pMethods->xSync(journal.io(), SQLITE_SYNC_NORMAL), SQLITE_OK);
    EXPECT_TRUE(read_file(names.db + "-journal") == std::string(4 * 4104, 'j') + std::string(2 * 4104, 'k'));
}

// A store on a file rolls a batch back from its journal and opens again with
// what was committed.
TEST(CoalescingFiles, AStoreRollsBackFromItsJournalAndReopens) {
    TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    {
        // The inner scope closes the store, so the connection opened below sees only what was left
        // on disk.
        Store store = open_store(path);
        ASSERT_TRUE(store.begin_observation_batch());
        ASSERT_TRUE(sql::exec(StoreAccess::db(store), "INSERT INTO jobs(id,data) VALUES ('kept','{}')"));
        ASSERT_TRUE(store.commit_observation_batch());
        ASSERT_TRUE(store.begin_observation_batch());
        // more than the page cache holds: pages reach the file before the
        // rollback, which must then play the journal back
        ASSERT_TRUE(sql::exec(StoreAccess::db(store),
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000) "
                              "INSERT INTO jobs(id,data) SELECT 'gone-'||i, printf('%.3000c','x') FROM n"));
        // Changing the committed row as well means the rollback must restore old content, not
        // merely drop the new rows.
        ASSERT_TRUE(sql::exec(StoreAccess::db(store), "UPDATE jobs SET data='{\"changed\":1}' WHERE id='kept'"));
        ASSERT_TRUE(store.rollback_observation_batch());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The whole table is folded into one string, so a leftover row and a changed text would both
    // break the comparison.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(id||'='||data) FROM jobs", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept={}");
    sqlite3_finalize(st);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

}  // namespace
}  // namespace ov_store::testing
