#pragma once
// A thin access layer over SQLite: owned and cached statements, failures as
// StoreError::Database.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "ov_store/store.hpp"

namespace ov_store::sql {

StoreError failure(sqlite3* db);

class StatementCache;

// A statement in use: reset and cleared when it goes out of scope (cached) or
// finalised (owned).
class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* s, StatementCache* cache) : stmt_(s), cache_(cache) {}
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), cache_(o.cache_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    sqlite3_stmt* get() const { return stmt_; }
    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind_null(int index);

    // true: a row is ready; false: done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();

    Result<std::string_view> text(int column) const;
    Result<std::int64_t> integer(int column) const;
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    StatementCache* cache_ = nullptr;
};

// Least recently used statement evicted first.
class StatementCache {
public:
    explicit StatementCache(std::size_t capacity = 32) : capacity_(capacity) {}
    ~StatementCache();
    void set_capacity(std::size_t c) { capacity_ = c; }
    Result<Statement> get(sqlite3* db, std::string_view sql);
    void release(sqlite3_stmt* s);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool in_use;
    };
    std::size_t capacity_;
    std::list<Entry> entries_;  // front = most recently used
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// Steps `st` to its end and hands it to `on_row` at each row; `on_row` answers
// nothing, a Result<void> whose failure ends the walk with that error, or a
// Result<bool> whose false ends it early.
template <class OnRow>
Result<void> each_row(Statement& st, OnRow&& on_row) {
    using Answer = std::invoke_result_t<OnRow&, const Statement&>;
    while (true) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if constexpr (std::is_void_v<Answer>) {
            on_row(std::as_const(st));
        } else {
            auto r = on_row(std::as_const(st));
            if (!r) return std::unexpected(r.error());
            if constexpr (std::is_same_v<Answer, Result<bool>>) {
                if (!*r) return {};
            }
        }
    }
}

// Every row of `st` as read by `read` (a Result<T> per row), in row order,
// after what `out` already holds.
template <class T, class Read>
Result<std::vector<T>> collect_rows(Statement& st, Read&& read, std::vector<T> out = {}) {
    auto walked = each_row(st, [&](const Statement& row) -> Result<void> {
        auto value = read(row);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

Result<Statement> prepare(sqlite3* db, std::string_view sql);  // owned, for one call
Result<void> exec(sqlite3* db, const char* sql);               // a batch, statement by statement
bool in_transaction(sqlite3* db);

// A transaction the operation opens for itself; rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(sqlite3* db, const char* sql = "BEGIN DEFERRED");
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// A savepoint, which nests in any open transaction.
class Savepoint {
public:
    static Result<Savepoint> begin(sqlite3* db, const char* name);
    Savepoint(Savepoint&& o) noexcept : db_(o.db_), name_(o.name_) { o.db_ = nullptr; }
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    Result<void> release();

private:
    Savepoint(sqlite3* db, const char* name) : db_(db), name_(name) {}
    sqlite3* db_;
    const char* name_;
};

}  // namespace ov_store::sql
