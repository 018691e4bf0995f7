/*
 * Opens a SQLite database, checks or creates its schema and turns it into a Store; the error
 * wording, clock and path check sit beside that. Both open methods get a raw handle from
 * open_connection and pass it to StoreAccess::initialize, which owns it from then on. There
 * user_version decides the path: 0 builds the schema, 1 only takes the write lock, 2 or more is
 * refused. The connection's own helpers follow, and recovery of interrupted jobs runs last, on the
 * finished Store.
 */
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "cleanup_tally.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

// foreign_keys has no effect inside a transaction, so this batch runs before the schema's BEGIN.
// Exclusive mode keeps a file lock, once taken, until the connection closes. A negative cache_size
// counts KiB: -8192 is 8 MiB.
constexpr const char* kSettings =
    "PRAGMA foreign_keys=ON; PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; "
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8192;";

// user_version is set in the same transaction as the tables, so a failed creation rolls back to
// version 0 and the next open tries again. The json_extract indexes also make an insert of
// malformed JSON into findings fail.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE jobs(id TEXT PRIMARY KEY, data TEXT NOT NULL);"
    "CREATE TABLE events(sequence INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL REFERENCES jobs(id), data "
    "TEXT NOT NULL);"
    "CREATE INDEX events_job ON events(job_id,sequence);"
    "CREATE TABLE findings(job_id TEXT NOT NULL REFERENCES jobs(id), id TEXT NOT NULL, data TEXT NOT NULL, PRIMARY "
    "KEY(job_id,id));"
    "CREATE INDEX findings_path ON findings(job_id,json_extract(data,'$.path'));"
    "CREATE INDEX findings_identity ON findings(job_id,json_extract(data,'$.identity'));"
    "CREATE TABLE checkpoints(job_id TEXT PRIMARY KEY REFERENCES jobs(id), data TEXT NOT NULL);"
    "CREATE TABLE digest_cache(key TEXT PRIMARY KEY, identity TEXT NOT NULL, digest TEXT NOT NULL);"
    "CREATE TABLE analysis_cache(key TEXT PRIMARY KEY, asset_id TEXT, data TEXT NOT NULL);"
    "CREATE INDEX analysis_asset ON analysis_cache(asset_id);"
    "CREATE TABLE cleanup(id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id), data TEXT NOT NULL);"
    "CREATE INDEX cleanup_job ON cleanup(job_id);"
    "PRAGMA user_version=1; COMMIT;";

// Only a file with no page yet takes it; one that exists keeps its own.
// Each commit of a scan rewrites a few hundred leaves of randomly keyed
// indexes, and the rollback journal copies each one first, so what a scan
// writes grows with the page: at 2 KiB a scan of 100,000 files writes a
// third less than at 8 KiB, into a file a little smaller, for about 3 % more
// wall time. 4 KiB and 1 KiB make the file larger; 16 KiB writes more again.
constexpr const char* kNewFilePageSize = "PRAGMA page_size=2048;";

// The UPDATE matches no row; the point is BEGIN IMMEDIATE, whose write lock exclusive mode keeps
// after COMMIT. A second connection opened this way then fails while opening, not at its first
// write.
constexpr const char* kTakeWriteLock = "BEGIN IMMEDIATE; UPDATE jobs SET data=data WHERE 0; COMMIT;";

constexpr const char* kDigestVersionIndex =
    "CREATE INDEX IF NOT EXISTS digest_version ON digest_cache(json_extract(key,'$.digest_version'))";

// What earlier builds kept in the file itself; the file holds the schema and
// nothing else, so they go, and their connection-scoped forms replace them.
constexpr std::string_view kEarlierObjects =
    "SELECT 1 FROM main.sqlite_master WHERE name IN ('cleanup_tally','cleanup_tally_insert','cleanup_tally_update',"
    "'cleanup_tally_delete','cleanup_unresolved','findings_actionable') LIMIT 1";
// IF EXISTS on each name, because the probe matches when just one of the six is there.
constexpr const char* kDropEarlierObjects =
    "BEGIN IMMEDIATE;"
    "DROP TRIGGER IF EXISTS main.cleanup_tally_insert; DROP TRIGGER IF EXISTS main.cleanup_tally_update;"
    "DROP TRIGGER IF EXISTS main.cleanup_tally_delete; DROP TABLE IF EXISTS main.cleanup_tally;"
    "DROP INDEX IF EXISTS main.cleanup_unresolved; DROP INDEX IF EXISTS main.findings_actionable;"
    "COMMIT;";

Result<void> drop_earlier_objects(sqlite3* db) {
    {
        // The block ends the probe before the batch runs, since SQLite will not drop a table while
        // a statement is still reading. A file with none of the names costs one read and no write.
        auto st = sql::prepare(db, kEarlierObjects);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
    if (auto r = sql::exec(db, kDropEarlierObjects); !r) {
        // Some errors make SQLite roll back by itself, hence the check. The caller gets the first
        // error, not this one's.
        if (sql::in_transaction(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return r;
    }
    return {};
}

Result<std::uint32_t> read_user_version(sqlite3* db) {
    auto st = sql::prepare(db, "PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::database("PRAGMA user_version returned no row"));
    auto v = st->integer(0);
    if (!v) return std::unexpected(v.error());
    // The file stores a signed 32-bit number; without this check -1 would be reported as version
    // 4294967295.
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(StoreError::database("user_version " + std::to_string(*v) + " out of range for u32"));
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

bool StoreError::disk_full() const { return kind == Database && (code & 0xff) == SQLITE_FULL; }

// disk_full_text and disk_failure_text compare whole texts with this wording, so changing the
// database prefix stops them matching texts made earlier.
std::string StoreError::display() const {
    switch (kind) {
        case Database: return "database: " + detail;
        case Serialization: return "serialization: " + detail;
        case UnsupportedSchemaVersion: return "unsupported schema version " + std::to_string(version);
        case InvalidOperation: return "invalid operation: " + detail;
        case NotFound: return "record not found: " + detail;
        case NotAcceptingObservations: return "job is not accepting observations";
    }
    return detail;
}

bool StoreError::disk_failure() const {
    // Extended codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    const int primary = code & 0xff;
    return kind == Database && (primary == SQLITE_FULL || primary == SQLITE_IOERR);
}

bool StoreError::disk_failure_text(std::string_view text) {
    // SQLite words every full-disk and every I/O error alike
    for (const int primary : {SQLITE_FULL, SQLITE_IOERR})
        if (text == database(sqlite3_errstr(primary)).display()) return true;
    return false;
}

bool StoreError::disk_full_text(std::string_view text) {
    return text == database(sqlite3_errstr(SQLITE_FULL)).display();
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0; the cast would turn a negative count into a huge time.
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>(ns) / 1'000'000;
}

Result<void> absolute_path(std::string_view path) {
    const auto not_absolute = [] {
        return std::unexpected(StoreError::invalid("expected absolute normalized non-root path"));
    };
    if (path.empty() || path.front() != '/') return not_absolute();
    if (path.find('\0') != std::string_view::npos) return not_absolute();
    bool has_component = false;
    std::size_t start = 0;
    // "/a//b" gives the pieces empty, a, empty, b and passes; "/" gives only empty ones and fails.
    // At the last piece find returns npos, and without std::min npos + 1 would wrap start to 0 and
    // loop for ever.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return not_absolute();
        if (!piece.empty()) has_component = true;
        start = end + 1;
    }
    if (!has_component) return not_absolute();
    return {};
}

Result<sqlite3*> open_connection(const std::string& path, bool no_follow) {
    // SQLite takes a C string: a NUL would open a different, shorter path
    if (path.find('\0') != std::string::npos)
        return std::unexpected(StoreError::invalid("database path contains a NUL byte"));
    sqlite3* db = nullptr;
    // With URI names on, a path starting with file: can carry options such as vfs. NOMUTEX means
    // two threads must not use the connection at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; its message has to be read
        // before the close frees it.
        StoreError e = sql::failure(db);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying a unique_ptr needs the complete Impl. A moved-from Store holds
// null and can only be assigned to or destroyed.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> StoreAccess::initialize(sqlite3* connection) {
    auto impl = std::make_unique<Store::Impl>();
    impl->db = connection;  // closed with impl on every failure below
    if (!connection) return std::unexpected(StoreError::database("no connection"));
    impl->cache.set_capacity(32);
    if (sqlite3_busy_timeout(connection, 100) != SQLITE_OK) return std::unexpected(sql::failure(connection));
    auto version = read_user_version(connection);
    if (!version) return std::unexpected(version.error());
    // Refused before the first statement that could write, so a newer file is left as it was.
    if (*version >= 2) return std::unexpected(StoreError::unsupported_schema(*version));
    // The page size is fixed once the first page is written, so it must come before the schema.
    if (*version == 0)
        if (auto r = sql::exec(connection, kNewFilePageSize); !r) return std::unexpected(r.error());
    if (auto r = sql::exec(connection, kSettings); !r) return std::unexpected(r.error());
    if (auto r = sql::exec(connection, *version == 0 ? kSchema : kTakeWriteLock); !r) {
        // a batch that failed halfway leaves its transaction open: undo it now
        if (sql::in_transaction(connection)) sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(r.error());
    }
    if (auto r = sql::exec(connection, kDigestVersionIndex); !r) return std::unexpected(r.error());
    if (auto r = drop_earlier_objects(connection); !r) return std::unexpected(r.error());
    if (auto r = create_cleanup_tally(connection); !r) return std::unexpected(r.error());
    // The triggers keep this address. It stays good when the Store is moved, because Impl lives on
    // the heap and only the pointer to it moves.
    if (auto r = watch_cleanup_rows(connection, &impl->cleanup_rows_changed); !r) return std::unexpected(r.error());
    if (auto r = create_actionable_findings(connection); !r) return std::unexpected(r.error());
    auto base = create_finding_change_log(connection);
    if (!base) return std::unexpected(base.error());
    impl->change_base = *base;
    Store store(std::move(impl));
    // `impl` is null from here on; a failed recovery destroys `store`, whose Impl closes the
    // connection.
    if (auto r = store.recover_interrupted_jobs(); !r) return std::unexpected(r.error());
    return store;
}

Result<Store> Store::open(const std::string& path) {
    auto db = open_connection(path, true);
    if (!db) return std::unexpected(db.error());
    return StoreAccess::initialize(*db);
}

Result<Store> Store::open_in_memory() {
    auto db = open_connection(":memory:", false);
    if (!db) return std::unexpected(db.error());
    return StoreAccess::initialize(*db);
}

Result<std::uint32_t> Store::schema_version() const { return read_user_version(impl_->db); }

Result<std::string> canonical(const nlohmann::json& value) {
    auto text = ov_json::dump(value);
    if (!text) return std::unexpected(StoreError::serialization(text.error()));
    return std::move(*text);
}

}  // namespace ov_store
