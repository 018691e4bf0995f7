// Which findings of a job changed since a reader last looked. Every write or
// removal of a row, whoever makes it, stamps its key in a log kept by
// triggers on this connection only, so a reader that polls while a scan
// runs reads the rows that moved instead of the whole job.

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "finding_values.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

// The log is kept small, for it lives in memory beside a scan's every row:
// a row that is there is stamped by its rowid in main.findings (its key and
// text are read from the row itself), and only a key that left the table is
// spelled out, until it comes back. Rowids stay put while a row lives (the
// store never runs VACUUM) and are reused after a delete, so a delete drops
// the stamp of its rowid.
//
// Upserts, not OR REPLACE: the statement that fires a trigger imposes its
// own conflict rule on the trigger's statements.
#define OV_STORE_TICK "UPDATE finding_clock SET n=n+1;"
#define OV_STORE_STAMP_ROW                                                                   \
    "INSERT INTO finding_changes(rid,seq) SELECT new.rowid,n FROM finding_clock WHERE 1 ON " \
    "CONFLICT(rid) DO UPDATE SET seq=excluded.seq;"
// a key that is back in the table is read through its row again
#define OV_STORE_KEY_BACK "DELETE FROM finding_removals WHERE job_id=new.job_id AND id=new.id;"
#define OV_STORE_KEY_LEFT(when)                                                                  \
    "INSERT INTO finding_removals(job_id,id,seq) SELECT old.job_id,old.id,n FROM finding_clock " \
    "WHERE " when " ON CONFLICT(job_id,id) DO UPDATE SET seq=excluded.seq;"
#define OV_STORE_KEY_CHANGED "(old.id IS NOT new.id OR old.job_id IS NOT new.job_id)"
// Temporary: the marks mean something only to readers of this connection.
constexpr const char* kChangeLog =
    "CREATE TEMP TABLE finding_clock(n INTEGER NOT NULL);"
    "CREATE TEMP TABLE finding_changes(rid INTEGER PRIMARY KEY, seq INTEGER NOT NULL);"
    "CREATE INDEX temp.finding_changes_seq ON finding_changes(seq);"
    "CREATE TEMP TABLE finding_removals(job_id TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, "
    "PRIMARY KEY(job_id,id)) WITHOUT ROWID;"
    "CREATE INDEX temp.finding_removals_seq ON finding_removals(job_id,seq);"
    "CREATE TEMP TRIGGER finding_inserted AFTER INSERT ON main.findings BEGIN " OV_STORE_TICK
    OV_STORE_STAMP_ROW OV_STORE_KEY_BACK "END;"
    // a rewrite with the same text changes nothing a reader could see; a row
    // moved to another rowid takes its stamp along
    "CREATE TEMP TRIGGER finding_updated AFTER UPDATE ON main.findings WHEN old.data IS NOT new.data OR "
    OV_STORE_KEY_CHANGED " OR old.rowid IS NOT new.rowid BEGIN " OV_STORE_TICK
    "DELETE FROM finding_changes WHERE rid=old.rowid AND old.rowid IS NOT new.rowid;" OV_STORE_STAMP_ROW
    OV_STORE_KEY_LEFT(OV_STORE_KEY_CHANGED) OV_STORE_KEY_BACK "END;"
    "CREATE TEMP TRIGGER finding_deleted AFTER DELETE ON main.findings BEGIN " OV_STORE_TICK
    "DELETE FROM finding_changes WHERE rid=old.rowid;" OV_STORE_KEY_LEFT("1") "END;";
#undef OV_STORE_KEY_CHANGED
#undef OV_STORE_KEY_LEFT
#undef OV_STORE_KEY_BACK
#undef OV_STORE_STAMP_ROW
#undef OV_STORE_TICK

constexpr std::string_view kStartClock = "INSERT INTO finding_clock(n) VALUES (?1)";
constexpr std::string_view kClock = "SELECT n FROM finding_clock";
// The same visibility rule as the whole read, on the rows stamped after the
// mark and the keys that left after it. CROSS JOIN keeps the log outside, so
// a poll walks the stamps after the mark, never the job's rows.
constexpr std::string_view kChangedTexts =
    "SELECT f.id,f.data," OV_STORE_VISIBLE("f.data") " FROM finding_changes c CROSS JOIN main.findings f ON "
    "f.rowid=c.rid WHERE c.seq>?2 AND f.job_id=?1 UNION ALL SELECT id,NULL,0 FROM finding_removals WHERE "
    "job_id=?1 AND seq>?2 ORDER BY 1";

// Each store of the process starts its marks past every earlier store's, so
// a mark from a store opened before never reads as one of this store's.
constexpr unsigned kEpochShift = 40;
std::atomic<std::uint64_t> next_epoch{1};

Result<std::uint64_t> clock_now(Store::Impl& s) {
    auto st = s.cached(kClock);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::database("the finding clock has no row"));
    auto n = st->integer(0);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

Result<std::uint64_t> create_finding_change_log(sqlite3* db) {
    if (auto r = sql::exec(db, kChangeLog); !r) return std::unexpected(r.error());
    const std::uint64_t base = next_epoch.fetch_add(1) << kEpochShift;
    auto st = sql::prepare(db, kStartClock);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, static_cast<std::int64_t>(base)); !r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return base;
}

Result<FindingChanges> Store::finding_changes(std::string_view job_id, std::uint64_t since) const {
    auto& s = *impl_;
    FindingChanges out;
    auto mark = clock_now(s);
    if (!mark) return std::unexpected(mark.error());
    out.mark = *mark;
    out.complete = since < s.change_base || since > out.mark;
    if (open_batch(s)) {
        // the batch's own findings are not in the table yet; they are stamped
        // when it commits, after this mark
        auto all = visible_findings(job_id);
        if (!all) return std::unexpected(all.error());
        out.complete = true;
        for (const nlohmann::json& f : *all) {
            auto text = canonical(f);
            if (!text) return std::unexpected(text.error());
            out.texts.push_back(std::move(*text));
        }
        return out;
    }
    // stored texts are already in the one canonical form: they pass as they are
    auto st = s.cached(out.complete ? kVisibleFindings : kChangedTexts);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (out.complete) {
        auto walked = sql::each_row(*st, [&](const sql::Statement& row) -> Result<void> {
            auto text = row.text(0);
            if (!text) return std::unexpected(text.error());
            out.texts.emplace_back(*text);
            return {};
        });
        if (!walked) return std::unexpected(walked.error());
        return out;
    }
    if (auto r = st->bind(2, static_cast<std::int64_t>(since)); !r) return std::unexpected(r.error());
    auto walked = sql::each_row(*st, [&](const sql::Statement& row) -> Result<void> {
        auto visible = row.integer(2);
        if (!visible) return std::unexpected(visible.error());
        if (*visible != 0) {
            auto text = row.text(1);
            if (!text) return std::unexpected(text.error());
            out.texts.emplace_back(*text);
        } else {
            auto id = row.text(0);
            if (!id) return std::unexpected(id.error());
            out.removed.emplace_back(*id);
        }
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

}  // namespace ov_store
