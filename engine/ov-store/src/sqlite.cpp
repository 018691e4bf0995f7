/*
 * Wraps SQLite's C interface so that statements, transactions and savepoints clean up after
 * themselves and errors come back as values. StatementCache lends out compiled statements; a
 * Statement hands its handle back when destroyed, or finalises it if no cache owns it. A cache
 * must therefore outlive the statements it lent. Transaction and Savepoint undo their work on
 * destruction unless commit or release succeeded.
 */
#include "sqlite.hpp"

namespace ov_store::sql {

// Reads the connection's latest error, so call it before any other SQLite call on that connection.
// The mask keeps the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes SQLITE_BUSY, 5.
StoreError failure(sqlite3* db) {
    StoreError e = StoreError::database(db ? sqlite3_errmsg(db) : "out of memory");
    e.code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
    return e;
}

Statement::~Statement() {
    // A moved-from Statement holds null and has nothing to give back.
    if (!stmt_) return;
    if (cache_) {
        cache_->release(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(failure(sqlite3_db_handle(stmt_)));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(failure(sqlite3_db_handle(stmt_)));
    return {};
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(failure(sqlite3_db_handle(stmt_)));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(failure(sqlite3_db_handle(stmt_)));
}

// Does not reset the statement at the end; to run it again, reset it before binding new values.
Result<void> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// No conversion takes place: a number or NULL in the column is an error. The view belongs to
// SQLite and ends with the next step, reset or finalise, so copy what must last.
Result<std::string_view> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
        return std::unexpected(
            StoreError::database("invalid column type at index " + std::to_string(column) + ": expected text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
        return std::unexpected(
            StoreError::database("invalid column type at index " + std::to_string(column) + ": expected integer"));
    return sqlite3_column_int64(stmt_, column);
}

StatementCache::~StatementCache() { clear(); }

// Finalises entries that are in use too, so no Statement from this cache may be alive here.
// sqlite3_close refuses to close a connection with statements left over.
void StatementCache::clear() {
    for (auto& e : entries_) sqlite3_finalize(e.stmt);
    entries_.clear();
    index_.clear();
}

// Entries are found by their exact text alone, not by connection, so one cache serves one
// connection.
Result<Statement> StatementCache::get(sqlite3* db, std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
        if (it->second->in_use) return prepare(db, sql);  // the same text twice at once: a private copy
        // Splicing moves the list node without invalidating the iterator kept in index_.
        entries_.splice(entries_.begin(), entries_, it->second);
        entries_.front().in_use = true;
        return Statement(entries_.front().stmt, this);
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return std::unexpected(failure(db));
    }
    // Text that is empty or only a comment compiles without an error but yields no statement.
    if (!s) return std::unexpected(StoreError::database("empty statement"));
    // evict the least recently used statement that nobody holds
    for (auto it = entries_.end(); entries_.size() >= capacity_ && it != entries_.begin();) {
        --it;
        if (it->in_use) continue;
        // The index key is a view into the entry's own string, so it has to go before the entry
        // does.
        index_.erase(it->sql);
        sqlite3_finalize(it->stmt);
        it = entries_.erase(it);
    }
    entries_.push_front(Entry{std::string(sql), s, true});
    index_.emplace(entries_.front().sql, entries_.begin());
    return Statement(s, this);
}

void StatementCache::release(sqlite3_stmt* s) {
    sqlite3_reset(s);
    // A reset keeps bound values; clearing them stops the next user from inheriting them.
    sqlite3_clear_bindings(s);
    for (auto& e : entries_) {
        if (e.stmt == s) {
            e.in_use = false;
            return;
        }
    }
    sqlite3_finalize(s);  // evicted while held
}

// Compiles only the first statement in the text; exec runs them all.
Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return std::unexpected(failure(db));
    }
    if (!s) return std::unexpected(StoreError::database("empty statement"));
    return Statement(s, nullptr);
}

Result<void> exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
        StoreError e = StoreError::database(msg ? msg : sqlite3_errmsg(db));
        e.code = rc & 0xff;
        sqlite3_free(msg);
        return std::unexpected(std::move(e));
    }
    return {};
}

bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

Result<Transaction> Transaction::begin(sqlite3* db, const char* sql) {
    if (auto r = exec(db, sql); !r) return std::unexpected(r.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    // SQLite rolls back by itself after some errors, such as a full disk, so the check avoids a
    // ROLLBACK with nothing open.
    if (db_ && in_transaction(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    sqlite3* db = db_;
    auto r = exec(db, "COMMIT");
    if (!r) return r;  // the destructor rolls back what is still open
    db_ = nullptr;
    return {};
}

// The name goes into the SQL unquoted and only its pointer is kept, so pass a plain identifier
// that outlives the Savepoint.
Result<Savepoint> Savepoint::begin(sqlite3* db, const char* name) {
    const std::string s = std::string("SAVEPOINT ") + name;
    if (auto r = exec(db, s.c_str()); !r) return std::unexpected(r.error());
    return Savepoint(db, name);
}

Savepoint::~Savepoint() {
    if (!db_) return;
    const std::string to = std::string("ROLLBACK TO ") + name_;
    // ROLLBACK TO undoes the writes but leaves the savepoint open; RELEASE then removes it.
    const std::string rel = std::string("RELEASE ") + name_;
    sqlite3_exec(db_, to.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db_, rel.c_str(), nullptr, nullptr, nullptr);
}

// Inside an outer transaction the writes become permanent only when that one commits.
Result<void> Savepoint::release() {
    const std::string rel = std::string("RELEASE ") + name_;
    auto r = exec(db_, rel.c_str());
    if (!r) return r;
    db_ = nullptr;
    return {};
}

}  // namespace ov_store::sql
