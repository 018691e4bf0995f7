// The counts a cleanup job's summary needs, kept beside its entries by
// triggers on this connection only: counted at open for the jobs that can
// still finish, then every write of an entry moves the counts in the same
// statement, so a rolled-back write takes its counts with it. Nothing of them
// is stored in the file.

#include <string>

#include "cleanup_tally.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_store {

namespace {

// Which counts one entry's text adds to, as one small number: 3 * its state
// (0 pending_trash or pending_restore, 1 trashed, 2 restored, 3
// needs_attention or aborted) + 1 with a terminal error; 14 for a value the
// store's own decoder refuses. SQLite's JSON functions read texts the decoder
// does not (a repeated key, a number out of its field's range, a lone
// surrogate, a BLOB...), so the entry is classified by the decoder itself.
// A class of 14 is "odd": a job with one is counted from its decoded entries
// instead, which refuse it.
constexpr int kUndecodable = 14;

int classify_entry(sqlite3_value* data) {
    if (sqlite3_value_type(data) != SQLITE_TEXT) return kUndecodable;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(data));
    if (text == nullptr) return kUndecodable;
    auto entry = CleanupEntry::deserialize(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(data))));
    if (!entry) return kUndecodable;
    int state = 3;
    switch (entry->state) {
        case CleanupState::PendingTrash:
        case CleanupState::PendingRestore: state = 0; break;
        case CleanupState::Trashed: state = 1; break;
        case CleanupState::Restored: state = 2; break;
        case CleanupState::NeedsAttention:
        case CleanupState::Aborted: state = 3; break;
    }
    return state * 3 + (entry->terminal_error ? 1 : 0);
}

void entry_class_function(sqlite3_context* context, int, sqlite3_value** values) {
    try {
        sqlite3_result_int(context, classify_entry(values[0]));
    } catch (...) {
        // never across SQLite's frames; an entry that cannot be read is odd
        sqlite3_result_int(context, kUndecodable);
    }
}

std::string entry_class(std::string_view data) { return std::string(kEntryClassFunction) + "(" + std::string(data) + ")"; }

// The counts of a class `c`, in the table's order after `entries`.
// "unresolved" is a pending entry without a terminal error: while a job has
// one it goes on.
constexpr std::string_view kCounts[] = {
    "c%3=1 OR c/3=3",  // attention
    "c/3=2",           // restored
    "c/3=1",           // trashed
    "c<3",             // pending
    "c=0",             // unresolved
    "c/3=4 OR c%3=2",  // odd
};

// Adds (sign "+") or takes away (sign "-") the row `row` ("new" or "old").
// Its class is taken in a subquery without FROM, which SQLite never merges
// into the outer query, so the text is classified once and not once per count.
// An upsert, not OR REPLACE: the statement that fires a trigger imposes its
// own conflict rule on the trigger's statements.
std::string apply(std::string_view row, std::string_view sign) {
    const std::string r(row), s(sign);
    std::string counts;
    for (std::string_view c : kCounts) counts += "," + s + "(" + std::string(c) + ")";
    return "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,unresolved,odd) "
           "SELECT job_id," +
           s + "1" + counts + " FROM (SELECT " + r + ".job_id AS job_id," + entry_class(r + ".data") +
           " AS c) WHERE 1 ON CONFLICT(job_id) DO UPDATE SET entries=entries+excluded.entries,"
           "attention=attention+excluded.attention,restored=restored+excluded.restored,"
           "trashed=trashed+excluded.trashed,pending=pending+excluded.pending,"
           "unresolved=unresolved+excluded.unresolved,odd=odd+excluded.odd;";
}

// The entries of every job that can still finish, counted. A finished job
// (completed, failed or cancelled) never ends again and nothing reads its
// counts, so its entries are not read; a row the triggers start for it later
// is never consulted either. Jobs lead the join, so only the entries of the
// others are read, through the job index. OFFSET keeps SQLite from merging
// the subquery into the grouping, which would classify each text once per
// count.
std::string count_open_jobs() {
    std::string sums;
    for (std::string_view c : kCounts) sums += ",sum(" + std::string(c) + ")";
    return "INSERT INTO cleanup_tally(job_id,entries,attention,restored,trashed,pending,unresolved,odd) "
           "SELECT job_id,count(*)" +
           sums + " FROM (SELECT e.job_id AS job_id," + entry_class("e.data") +
           " AS c FROM main.jobs j CROSS JOIN main.cleanup e ON e.job_id=j.id WHERE CASE WHEN json_valid(j.data) THEN "
           "ifnull(json_extract(j.data,'$.status') NOT IN ('completed','failed','cancelled'),1) ELSE 1 END "
           "LIMIT -1 OFFSET 0) GROUP BY job_id;";
}

constexpr std::string_view kTallyOfJob =
    "SELECT entries,attention,restored,trashed,pending,odd FROM cleanup_tally WHERE job_id=?1";
constexpr std::string_view kUnresolvedOfJob = "SELECT unresolved FROM cleanup_tally WHERE job_id=?1";

}  // namespace

Result<void> create_cleanup_tally(sqlite3* db) {
    if (sqlite3_create_function_v2(db, kEntryClassFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                   nullptr, entry_class_function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sql::failure(db));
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
        apply("old", "-") + " END;" + count_open_jobs() + "COMMIT;";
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
