// The counts a cleanup job's summary needs, kept beside its entries by
// triggers on this connection only: counted once at open, then every write of
// an entry moves the counts in the same statement, so a rolled-back write
// takes its counts with it. Nothing of them is stored in the file.

#include <string>

#include "cleanup_tally.hpp"

namespace ov_store {

namespace {

// One row per cleanup entry of `source` (a table or a one-row select with
// columns job_id and data): which counts it adds to. A row that is not
// JSON, names no known state or holds a terminal error that is not text is
// "odd": a job with one is counted from its decoded entries instead.
// "unresolved" is a pending entry without a terminal error: while a job has
// one it goes on.
std::string classified(std::string_view source) {
    const std::string guarded = "CASE WHEN json_valid(data) THEN ";
    return "SELECT job_id,"
           "CASE WHEN te='text' OR st IN ('needs_attention','aborted') THEN 1 ELSE 0 END AS attention,"
           "CASE WHEN st='restored' THEN 1 ELSE 0 END AS restored,"
           "CASE WHEN st='trashed' THEN 1 ELSE 0 END AS trashed,"
           "CASE WHEN st IN ('pending_trash','pending_restore') THEN 1 ELSE 0 END AS pending,"
           "CASE WHEN st IN ('pending_trash','pending_restore') AND (te IS NULL OR te='null') THEN 1 ELSE 0 END "
           "AS unresolved,"
           "CASE WHEN st IN ('pending_trash','trashed','pending_restore','restored','needs_attention','aborted') "
           "AND (te IS NULL OR te IN ('null','text')) THEN 0 ELSE 1 END AS odd "
           "FROM (SELECT job_id," +
           guarded + "json_extract(data,'$.state') END AS st," + guarded +
           "json_type(data,'$.terminal_error') END AS te FROM " + std::string(source) + ")";
}

// Adds (sign "+") or takes away (sign "-") the row `row` ("new" or "old").
// An upsert, not OR REPLACE: the statement that fires a trigger imposes its
// own conflict rule on the trigger's statements.
std::string apply(std::string_view row, std::string_view sign) {
    const std::string r(row), s(sign);
    const std::string source = "(SELECT " + r + ".job_id AS job_id," + r + ".data AS data)";
    return "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,unresolved,odd) "
           "SELECT job_id," +
           s + "1," + s + "attention," + s + "restored," + s + "trashed," + s + "pending," + s + "unresolved," + s +
           "odd FROM (" + classified(source) +
           ") WHERE 1 ON CONFLICT(job_id) DO UPDATE SET entries=entries+excluded.entries,"
           "attention=attention+excluded.attention,restored=restored+excluded.restored,"
           "trashed=trashed+excluded.trashed,pending=pending+excluded.pending,"
           "unresolved=unresolved+excluded.unresolved,odd=odd+excluded.odd;";
}

constexpr std::string_view kTallyOfJob =
    "SELECT entries,attention,restored,trashed,pending,odd FROM cleanup_tally WHERE job_id=?1";
constexpr std::string_view kUnresolvedOfJob = "SELECT unresolved FROM cleanup_tally WHERE job_id=?1";

}  // namespace

Result<void> create_cleanup_tally(sqlite3* db) {
    // Counted in the same transaction that creates the triggers, so no entry
    // is counted twice or missed.
    const std::string batch =
        "BEGIN IMMEDIATE;"
        "CREATE TEMP TABLE cleanup_tally(job_id TEXT PRIMARY KEY, entries INTEGER NOT NULL, attention INTEGER NOT NULL,"
        " restored INTEGER NOT NULL, trashed INTEGER NOT NULL, pending INTEGER NOT NULL, unresolved INTEGER NOT NULL,"
        " odd INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TEMP TRIGGER cleanup_tally_insert AFTER INSERT ON main.cleanup BEGIN " +
        apply("new", "+") +
        " END;"
        "CREATE TEMP TRIGGER cleanup_tally_update AFTER UPDATE OF job_id,data ON main.cleanup BEGIN " +
        apply("old", "-") + apply("new", "+") +
        " END;"
        "CREATE TEMP TRIGGER cleanup_tally_delete AFTER DELETE ON main.cleanup BEGIN " +
        apply("old", "-") +
        " END;"
        "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,unresolved,odd) "
        "SELECT job_id,count(*),sum(attention),sum(restored),sum(trashed),sum(pending),sum(unresolved),sum(odd) FROM (" +
        classified("main.cleanup") +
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
        // a negative count would mean the rows changed past the triggers
        if (*n < 0) return std::optional<CleanupTally>{};
        v[i] = *n;
    }
    if (v[5] != 0) return std::optional<CleanupTally>{};
    const auto u = [&](int i) { return static_cast<std::uint64_t>(v[i]); };
    return CleanupTally{u(0), u(1), u(2), u(3), u(4)};
}

Result<std::optional<std::uint64_t>> unresolved_entries(Store::Impl& s, std::string_view job_id) {
    auto st = s.cached(kUnresolvedOfJob);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, job_id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::uint64_t>{0};
    auto n = st->integer(0);
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*n)};
}

}  // namespace ov_store
