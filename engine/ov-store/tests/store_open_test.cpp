/*
 * Checks what opening a store does to the file beneath it: which schema statements run, which
 * files are refused, what mode and page size a file ends up with, and how recovery treats job
 * rows. Many tests open in two steps, open_connection and then StoreAccess::initialize, so that a
 * trace can be attached between them or a failure of the second step examined alone. A store keeps
 * its file locked while it lives, so files are prepared through raw connections before a store
 * opens them and inspected once its scope has ended. The last tests cover the path rule, error
 * texts and clock, which need no store.
 */
#include <chrono>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_store/job.hpp"
#include "test_support.hpp"

namespace ov_store {
namespace {

using test_support::TempDir;

// Names every object in sqlite_master, indexes as well as tables, which is why the caller can look
// for events_job in the result. It reads through the store's own connection because the store's
// lock keeps others out.
std::vector<std::string> table_names(Store& s) {
    std::vector<std::string> names;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(StoreAccess::db(s), "SELECT name FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return names;
}

// Records the text of each statement as it starts to run on a connection. SQLite keeps the
// object's address, so a Trace must outlive the store it watches; the tests declare it before the
// store so that it is destroyed later.
struct Trace {
    std::vector<std::string> statements;
    static int callback(unsigned, void* ctx, void* p, void*) {
        auto* self = static_cast<Trace*>(ctx);
        // For SQLITE_TRACE_STMT the third argument is the prepared statement. The expanded text is
        // allocated by SQLite and must be released with sqlite3_free; it can be null when memory
        // runs out, and is then recorded as an empty entry.
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        self->statements.emplace_back(sql ? sql : "");
        sqlite3_free(sql);
        return 0;
    }
    // Counts statements that contain the needle, not occurrences: a statement that holds it twice
    // adds one. Statements of a multi-statement batch are traced one by one, so seven CREATE
    // TABLEs in a batch count as seven.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& s : statements) n += s.find(needle) != std::string::npos;
        return n;
    }
};

// Registers the trace after the connection exists but before initialize, so the statements that
// build or check the schema are caught too.
Result<Store> open_traced(const std::string& path, Trace& trace) {
    auto db = open_connection(path);
    if (!db) return std::unexpected(db.error());
    sqlite3_trace_v2(*db, SQLITE_TRACE_STMT, &Trace::callback, &trace);
    return StoreAccess::initialize(*db);
}

// The inner scope closes the first store so that its lock is gone before the second open. That
// open must find the schema version already set and create nothing, and the job made earlier must
// still be there.
TEST(StoreOpen, NewFileGetsSchemaOnceAndSecondOpenRunsNone) {
    TempDir dir;
    const std::string path = dir.file("engine-v1.sqlite");
    {
        Trace trace;
        auto s = open_traced(path, trace);
        ASSERT_TRUE(s.has_value()) << s.error().display();
        EXPECT_EQ(s->schema_version().value(), 1u);
        EXPECT_EQ(trace.count("CREATE TABLE"), 7u);
        EXPECT_EQ(trace.count("CREATE INDEX events_job"), 1u);
        EXPECT_EQ(trace.count("CREATE INDEX IF NOT EXISTS digest_version"), 1u);
        EXPECT_TRUE(s->jobs()->empty());
        const auto names = table_names(*s);
        for (const char* t :
             {"jobs", "events", "events_job", "findings", "findings_path", "findings_identity", "checkpoints",
              "digest_cache", "analysis_cache", "analysis_asset", "cleanup", "cleanup_job", "digest_version"})
            EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
        ASSERT_TRUE(s->create_job("j1", "filesystem").has_value());
    }
    Trace trace;
    auto again = open_traced(path, trace);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(trace.count("CREATE TABLE"), 0u);
    // WHERE 0 matches no row, so the data stays as it is, yet SQLite still has to start a write
    // transaction for the statement.
    EXPECT_EQ(trace.count("UPDATE jobs SET data=data WHERE 0"), 1u);
    EXPECT_EQ(again->jobs()->size(), 1u);
}

// Version 2 is one above the version 1 that a new store reports. Comparing the whole file byte for
// byte catches any write made before the refusal, even one that leaves the tables alone.
TEST(StoreOpen, NewerSchemaIsRefusedAndFileLeftUnchanged) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    testing::raw_exec(path, "CREATE TABLE keep(x); PRAGMA user_version=2;");
    const std::string before = test_support::read_file(path);
    auto db = open_connection(path);
    ASSERT_TRUE(db.has_value());
    auto s = StoreAccess::initialize(*db);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, StoreError::UnsupportedSchemaVersion);
    EXPECT_EQ(s.error().display(), "unsupported schema version 2");
    EXPECT_EQ(test_support::read_file(path), before);
}

// SQLite stores user_version as a signed number, so -1 can be read back. It must not pass for a
// newer schema, hence the Database kind; rfind with position 0 tests only that the text starts
// with the prefix.
TEST(StoreOpen, NegativeUserVersionIsADatabaseError) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    testing::raw_exec(path, "PRAGMA user_version=-1;");
    auto db = open_connection(path);
    auto s = StoreAccess::initialize(*db);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, StoreError::Database);
    EXPECT_EQ(s.error().display().rfind("database: ", 0), 0u);
}

// The file is still at version 0 but already has a jobs table of another shape, so the schema
// batch fails. Names are joined by commas, so any object left behind would turn "jobs" into
// something longer. The version must stay 0 as well, or a later open would take the file for a
// finished one.
TEST(StoreOpen, FailedSchemaBatchLeavesNoNewTable) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    testing::raw_exec(path, "CREATE TABLE jobs(x);");
    auto db = open_connection(path);
    auto s = StoreAccess::initialize(*db);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, StoreError::Database);
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT group_concat(name) FROM sqlite_master", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "jobs");
    sqlite3_finalize(st);
    sqlite3_stmt* v = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &v, nullptr);
    sqlite3_step(v);
    EXPECT_EQ(sqlite3_column_int(v, 0), 0);
    sqlite3_finalize(v);
    sqlite3_close(raw);
}

// The first store must stay alive here, since its lock is what the second one meets. SQLite opens
// files lazily, so open_connection succeeds and the conflict shows only in initialize. The time
// limit is a lower bound: it proves that the second store waited before giving up, and a slow
// machine cannot break it.
TEST(StoreOpen, SecondStoreOnAHeldFileIsBusy) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    Store first = testing::open_store(path);
    const auto start = std::chrono::steady_clock::now();
    auto db = open_connection(path);
    ASSERT_TRUE(db.has_value());
    auto second = StoreAccess::initialize(*db);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, StoreError::Database);
    EXPECT_NE(second.error().display().find("locked"), std::string::npos) << second.error().display();
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    // the holder is unaffected
    EXPECT_TRUE(first.create_job("j", "filesystem").has_value());
}

// The link points at an existing file, so the refusal comes from the link itself. For the NUL case
// the length 7 (the NUL plus the six characters of ".other") is needed, because a plain literal
// would end at the NUL and append nothing.
TEST(StoreOpen, SymlinkedDatabasePathIsRefused) {
    TempDir dir;
    const std::string real = dir.file("real.sqlite");
    testing::raw_exec(real, "PRAGMA user_version=0;");
    const std::string link = dir.file("link.sqlite");
    std::filesystem::create_symlink(real, link);
    EXPECT_FALSE(Store::open(link).has_value());
    // a NUL would cut the path short: "<dir>/real.sqlite" must not be opened for it
    auto cut = Store::open(real + std::string("\0.other", 7));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, StoreError::InvalidOperation);
}

// Returns the permission bits without the file type. A failed stat gives 0, which equals no
// expected mode, so a missing database or journal fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The file holds the user's paths and history: a new one is private to its
// owner whatever the umask; an existing one keeps the mode it was given. The
// rollback journal takes the database file's mode.
TEST(StoreOpen, DatabaseFileModes) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::perms> existing;
        mode_t umask;
        mode_t expected;
    };
    using std::filesystem::perms;
    // SQLite's own default of 0644 would pass unchanged through both umasks, so 0600 shows that
    // the store sets the mode itself.
    const Case cases[] = {
        {"new, umask 022", std::nullopt, 022, 0600},
        {"new, umask 000", std::nullopt, 0, 0600},
        {"existing 0640", perms::owner_read | perms::owner_write | perms::group_read, 022, 0640},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("engine.sqlite");
        if (c.existing) {
            std::ofstream(path).close();
            std::filesystem::permissions(path, *c.existing);
        }
        // The umask belongs to the whole process. It is changed only around the open and restored
        // before the first assertion, so a failure cannot carry it into later tests.
        const mode_t old_umask = ::umask(c.umask);
        auto s = Store::open(path);
        ::umask(old_umask);
        ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().display();
        EXPECT_EQ(mode_of(path), c.expected) << c.name;
        // a write transaction holds its journal until it ends
        ASSERT_TRUE(sql::exec(StoreAccess::db(*s), "BEGIN IMMEDIATE; INSERT INTO jobs VALUES('j','{}');"));
        EXPECT_EQ(mode_of(path + "-journal"), c.expected) << c.name;
        ASSERT_TRUE(sql::exec(StoreAccess::db(*s), "ROLLBACK"));
    }
}

TEST(StoreOpen, InMemoryStoreIsFreshEachTime) {
    {
        Store s = testing::memory_store();
        EXPECT_EQ(s.schema_version().value(), 1u);
        ASSERT_TRUE(s.create_job("a", "filesystem").has_value());
    }
    Store s = testing::memory_store();
    EXPECT_TRUE(s.jobs()->empty());
}

// The job is left running when the first store closes, so the next open treats it as interrupted
// and pauses it. The inserted row lacks a status; it must raise an error only when that job is
// read, not stop the open or the recovery of others.
TEST(StoreOpen, MalformedJobRowDoesNotKeepTheStoreShut) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    {
        Store s = testing::open_store(path);
        ASSERT_TRUE(s.create_job("run", "filesystem").has_value());
        ASSERT_TRUE(s.transition_job("run", JobStatus::Running, false).has_value());
    }
    testing::raw_exec(path, R"(INSERT INTO jobs VALUES('bad','{"id":"bad","kind":"x"}'))");
    auto db = open_connection(path);
    auto s = StoreAccess::initialize(*db);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    // the readable running job is recovered; the damaged row is left as stored
    EXPECT_EQ(s->job("run")->status, JobStatus::Paused);
    EXPECT_EQ(s->events("run", 0, 100)->size(), 2u);  // running, then one recovery event
    auto bad = s->job("bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().display().find("missing field `status` in struct Job"), std::string::npos)
        << bad.error().display();
    EXPECT_TRUE(s->events("bad", 0, 100)->empty());
}

// The first column of the first row of `sql` on a raw connection to a file
// no store holds.
std::string raw_text(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text;
    // Any failure along this chain leaves the text empty, which matches no expected value in the
    // callers. Finalizing a null statement is harmless, and the handle is closed even when opening
    // failed.
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

// The page size can be chosen only before a database's first page is written, so a new file gets
// 2048 while the others keep theirs. Findings of about 6000 bytes must survive at each size,
// including those where one takes several pages.
TEST(StoreOpen, ANewFileTakesSmallPagesAndAnExistingFileKeepsItsOwn) {
    struct Case {
        const char* name;
        int existing_page_size;  // 0: no file before the first open
        const char* expected;
    };
    const Case cases[] = {
        {"new file", 0, "2048"},
        {"file with 4 KiB pages", 4096, "4096"},
        {"file with 8 KiB pages, as earlier builds made them", 8192, "8192"},
        {"file with 64 KiB pages", 65536, "65536"},
    };
    // a finding larger than a 4 KiB page, as a file's snapshot and parents make it
    const nlohmann::json finding = {{"id", "f"}, {"path", "/home/a/big"}, {"parents", std::string(6000, 'p')}};
    TempDir fresh;
    (void)testing::open_store(fresh.file("reference.sqlite"));
    // The temporary store above is already destroyed, so a raw connection can read its file. This
    // schema is the yardstick for each case: page size must not change it.
    const auto reference = testing::file_schema(fresh.file("reference.sqlite"));
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("engine-v1.sqlite");
        if (c.existing_page_size != 0)  // a file of another build, its pages already written
            testing::raw_exec(path, "PRAGMA page_size=" + std::to_string(c.existing_page_size) +
                                        "; CREATE TABLE probe(x); DROP TABLE probe;");
        // Each pass destroys its store before the next open. The second pass reads the finding of
        // "first" again, which shows that it survived the reopening.
        for (const char* job : {"first", "second"}) {  // a second open finds the file as it was left
            Store s = testing::open_store(path);
            ASSERT_TRUE(s.create_job(job, "filesystem").has_value()) << c.name;
            ASSERT_TRUE(s.transition_job(job, JobStatus::Running, false).has_value()) << c.name;
            ASSERT_TRUE(s.record_batch(job, {{"type", "batch"}}, {{"f", finding}}, std::nullopt).has_value()) << c.name;
            EXPECT_EQ(s.finding("first", "f").value(), finding) << c.name;
        }
        EXPECT_EQ(raw_text(path, "PRAGMA page_size"), c.expected) << c.name;
        EXPECT_EQ(raw_text(path, "PRAGMA integrity_check"), "ok") << c.name;
        EXPECT_EQ(raw_text(path, "SELECT count(*) FROM findings"), "2") << c.name;
        EXPECT_EQ(testing::file_schema(path), reference) << c.name;
    }
}

// A path needs a leading slash and at least one component, and no component may be exactly "." or
// "..". Thus "/..a/b." passes although its names contain dots, and "//" fails for want of a
// component. Doubled and trailing slashes are accepted. The length 4 keeps the NUL and the "b"
// after it in the last case.
TEST(StorePaths, AbsolutePathRule) {
    const std::pair<std::string, bool> cases[] = {
        {"/a", true},
        {"/a/b", true},
        {"/a//b", true},
        {"/a/b/", true},
        {"/a b/c.d", true},
        {"/..a/b.", true},
        {"a/b", false},
        {"", false},
        {"/", false},
        {"//", false},
        {"/a/../b", false},
        {"/a/..", false},
        {"/./a", false},
        {"/a/.", false},
        {"/a/./b", false},
        {"/..", false},
        {std::string("/a\0b", 4), false},
    };
    for (const auto& [path, ok] : cases) {
        auto r = absolute_path(path);
        EXPECT_EQ(r.has_value(), ok) << path;
        if (!r) {
            EXPECT_EQ(r.error().display(), "invalid operation: expected absolute normalized non-root path");
        }
    }
}

TEST(StoreErrors, DisplayTexts) {
    EXPECT_EQ(StoreError::database("disk I/O error").display(), "database: disk I/O error");
    EXPECT_EQ(StoreError::serialization("x").display(), "serialization: x");
    // 4294967295 is the largest 32-bit unsigned value; printed as a signed number it would read
    // -1.
    EXPECT_EQ(StoreError::unsupported_schema(4294967295u).display(), "unsupported schema version 4294967295");
    EXPECT_EQ(StoreError::invalid("empty identifier/version").display(), "invalid operation: empty identifier/version");
    EXPECT_EQ(StoreError::not_found("k").display(), "record not found: k");
    EXPECT_EQ(StoreError::not_accepting().display(), "job is not accepting observations");
}

TEST(StoreClock, NowIsMillisecondsSince1970) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::uint64_t now = now_ms();
    EXPECT_GE(now, before);
    // The subtraction is unsigned, so a clock value below the earlier reading would wrap to a huge
    // number and fail here too. Five seconds leaves room for a slow run but not for a wrong unit
    // such as microseconds.
    EXPECT_LT(now - before, 5000u);
}

}  // namespace
}  // namespace ov_store
