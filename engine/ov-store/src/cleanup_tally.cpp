// The counts a cleanup job's summary needs, kept beside its entries by
// triggers: every write of an entry, whoever makes it, moves the counts in the
// same statement, so they can never disagree with the rows after a crash.

#include <string>

#include "cleanup_tally.hpp"

namespace ov_store {

namespace {

// One row per cleanup entry of `source` (a table or a one-row select with
// columns job_id and data): which counts it adds to. A row that is not
// JSON, names no known state or holds a terminal error that is not text is
// "odd": a job with one is counted from its decoded entries instead.
std::string classified(std::string_view source) {
    const std::string guarded = "CASE WHEN json_valid(data) THEN ";
    return "SELECT job_id,"
           "CASE WHEN te='text' OR st IN ('needs_attention','aborted') THEN 1 ELSE 0 END AS attention,"
           "CASE WHEN st='restored' THEN 1 ELSE 0 END AS restored,"
           "CASE WHEN st='trashed' THEN 1 ELSE 0 END AS trashed,"
           "CASE WHEN st IN ('pending_trash','pending_restore') THEN 1 ELSE 0 END AS pending,"
           "CASE WHEN st IN ('pending_trash','trashed','pending_restore','restored','needs_attention','aborted') "
           "AND (te IS NULL OR te IN ('null','text')) THEN 0 ELSE 1 END AS odd "
           "FROM (SELECT job_id," +
           guarded + "json_extract(data,'$.state') END AS st," + guarded +
           "json_type(data,'$.terminal_error') END AS te FROM " + std::string(source) + ")";
}

// Adds (sign "+") or takes away (sign "-") the row `row` ("new" or "old").
std::string apply(std::string_view row, std::string_view sign) {
    const std::string r(row), s(sign);
    const std::string source = "(SELECT " + r + ".job_id AS job_id," + r + ".data AS data)";
    return "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,odd) "
           "SELECT job_id," +
           s + "1," + s + "attention," + s + "restored," + s + "trashed," + s + "pending," + s + "odd FROM (" +
           classified(source) +
           ") WHERE 1 ON CONFLICT(job_id) DO UPDATE SET entries=entries+excluded.entries,"
           "attention=attention+excluded.attention,restored=restored+excluded.restored,"
           "trashed=trashed+excluded.trashed,pending=pending+excluded.pending,odd=odd+excluded.odd;";
}

constexpr std::string_view kTallyExists = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='cleanup_tally'";
constexpr std::string_view kTallyOfJob =
    "SELECT entries,attention,restored,trashed,pending,odd FROM cleanup_tally WHERE job_id=?1";

}  // namespace

Result<void> create_cleanup_tally(sqlite3* db) {
    {
        auto st = sql::prepare(db, kTallyExists);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return {};
    }
    // Table, triggers and the counts of the entries already stored appear
    // together, so a store made before them is counted exactly once.
    const std::string batch =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE cleanup_tally(job_id TEXT PRIMARY KEY, entries INTEGER NOT NULL, attention INTEGER NOT NULL,"
        " restored INTEGER NOT NULL, trashed INTEGER NOT NULL, pending INTEGER NOT NULL, odd INTEGER NOT NULL)"
        " WITHOUT ROWID;"
        "CREATE TRIGGER cleanup_tally_insert AFTER INSERT ON cleanup BEGIN " +
        apply("new", "+") +
        " END;"
        "CREATE TRIGGER cleanup_tally_update AFTER UPDATE OF job_id,data ON cleanup BEGIN " +
        apply("old", "-") + apply("new", "+") +
        " END;"
        "CREATE TRIGGER cleanup_tally_delete AFTER DELETE ON cleanup BEGIN " +
        apply("old", "-") +
        " END;"
        "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,odd) "
        "SELECT job_id,count(*),sum(attention),sum(restored),sum(trashed),sum(pending),sum(odd) FROM (" +
        classified("cleanup") +
        ") GROUP BY job_id;"
        "COMMIT;";
    if (auto r = sql::exec(db, batch.c_str()); !r) {
        if (sql::in_transaction(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return r;
    }
    return {};
}

Result<std::optional<CleanupTally>> cleanup_tally(Store::Impl& s, std::string_view job_id) {
    auto st = s.cached(kTallyOfJob);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, job_id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<CleanupTally>{};
    std::int64_t v[6];
    for (int i = 0; i < 6; ++i) {
        auto n = st->integer(i);
        if (!n) return std::unexpected(n.error());
        // a negative count means the rows were changed past the triggers
        if (*n < 0) return std::optional<CleanupTally>{};
        v[i] = *n;
    }
    if (v[5] != 0) return std::optional<CleanupTally>{};
    const auto u = [&](int i) { return static_cast<std::uint64_t>(v[i]); };
    return CleanupTally{u(0), u(1), u(2), u(3), u(4)};
}

}  // namespace ov_store
