#pragma once
// The inside of Store, shared by the files that implement its operations.

#include <initializer_list>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observation_state.hpp"
#include "ov_json/record.hpp"
#include "sqlite.hpp"

namespace ov_store {

struct Store::Impl {
    sqlite3* db = nullptr;
    sql::StatementCache cache{32};
    // The open observation batch, if any.
    std::optional<ObservationState> batch;
    // The first mark of this connection's finding change log.
    std::uint64_t change_base = 0;
    // Bumped by this connection's triggers whenever a cleanup row is added,
    // removed or given another id or job.
    std::uint64_t cleanup_rows_changed = 0;
    // The originals of the last cleanup job asked about, with the count of
    // row changes they were read under.
    struct KeptOriginals {
        std::string job_id;
        std::uint64_t rows_changed = 0;
        std::shared_ptr<const CleanupOriginals> originals;
    };
    std::optional<KeptOriginals> kept_originals;

    ~Impl() {
        cache.clear();
        if (db) sqlite3_close_v2(db);
    }
    Result<sql::Statement> cached(std::string_view s) { return cache.get(db, s); }
};

// The way in for the store's own files, tests and benchmarks; nothing outside
// the store includes this header.
struct StoreAccess {
    static Store::Impl& impl(const Store& s) { return *s.impl_; }
    static sqlite3* db(const Store& s) { return s.impl_->db; }
    // Takes ownership of `connection` (closed on failure).
    static Result<Store> initialize(sqlite3* connection);
};

// The triggers that bump `cleanup_rows_changed` on this connection.
Result<void> watch_cleanup_rows(sqlite3* db, std::uint64_t* counter);

// The connection's log of finding changes (temporary tables and triggers, never
// in the file); answers the first mark it will hand out.
Result<std::uint64_t> create_finding_change_log(sqlite3* db);

// Opens a database the way the engine does: read-write, created when missing,
// URI names, no SQLite mutex, and (for files) refusing a symbolic link.
Result<sqlite3*> open_connection(const std::string& path, bool no_follow = true);

template <class T>
Result<std::string> write_record(const T& record) {
    auto text = ov_json::write(record);
    if (!text) return std::unexpected(StoreError::serialization(text.error()));
    return std::move(*text);
}

template <class T>
Result<T> decode_record(std::string_view text) {
    auto r = ov_json::read<T>(text);
    if (!r) return std::unexpected(StoreError::serialization(r.error()));
    return std::move(*r);
}

// One record by key from a query whose first column is the `data` text.
template <class T>
Result<T> read_record(Store::Impl& s, std::string_view query, std::string_view key) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    if (st->parameter_count() != 1)
        return std::unexpected(StoreError::database("statement takes " + std::to_string(st->parameter_count()) +
                                                    " parameters, expected 1"));
    if (auto b = st->bind(1, key); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::not_found(std::string(key)));
    auto text = st->text(0);
    if (!text) return std::unexpected(text.error());
    return decode_record<T>(*text);
}

// Every record of a query whose parameters are the given texts, in row order.
template <class T, class... Keys>
Result<std::vector<T>> read_many(Store::Impl& s, std::string_view query, Keys... keys) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    constexpr int expected = static_cast<int>(sizeof...(Keys));
    if (st->parameter_count() != expected)
        return std::unexpected(StoreError::database("statement takes " + std::to_string(st->parameter_count()) +
                                                    " parameters, expected " + std::to_string(expected)));
    const std::array<std::string_view, sizeof...(Keys)> texts{std::string_view(keys)...};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (auto b = st->bind(static_cast<int>(i + 1), texts[i]); !b) return std::unexpected(b.error());
    }
    return sql::collect_rows<T>(*st, [](const sql::Statement& row) -> Result<T> {
        auto text = row.text(0);
        if (!text) return std::unexpected(text.error());
        return decode_record<T>(*text);
    });
}

// Canonical compact text of a generic value (members in byte order).
Result<std::string> canonical(const nlohmann::json& value);

Result<void> append_event(Store::Impl& s, std::string_view job_id, std::string_view payload_text);

// The connection's copy of the actionable findings by path, for the jobs
// asked about (temporary tables and triggers, never in the file).
Result<void> create_actionable_findings(sqlite3* db);
// Fills the copy for a job the first time the connection asks about it.
Result<void> mirror_actionable_findings(Store::Impl& s, std::string_view job_id);

// Deletes each key with a statement prepared for it.
Result<void> delete_keys(sqlite3* db, const char* sql, const std::vector<std::string>& keys);

}  // namespace ov_store

namespace ov_store {

// Observation batches.

// The open batch's state, or nullptr. A state whose transaction the database has
// already ended is dropped here, so nothing is served from or parked in it.
ObservationState* open_batch(Store::Impl& s);

// Resets `st` (it may run more than once in a call), binds `texts` to ?1, ?2, ...
// and steps it to the end.
Result<void> run_texts(sql::Statement& st, std::initializer_list<std::string_view> texts);

inline constexpr std::string_view kInsertEvent = "INSERT INTO events(job_id,data) VALUES (?1,?2)";
inline constexpr std::string_view kUpsertFinding =
    "INSERT INTO findings(job_id,id,data) VALUES (?1,?2,?3) ON CONFLICT(job_id,id) DO UPDATE SET data=excluded.data";
inline constexpr std::string_view kUpsertCheckpoint =
    "INSERT INTO checkpoints(job_id,data) VALUES (?1,?2) ON CONFLICT(job_id) DO UPDATE SET data=excluded.data";
inline constexpr std::string_view kUpdateJob = "UPDATE jobs SET data=?2 WHERE id=?1";
inline constexpr std::string_view kSelectJob = "SELECT data FROM jobs WHERE id=?1";

// Writes the job's record over its row.
Result<void> update_job(Store::Impl& s, const Job& job);

}  // namespace ov_store
