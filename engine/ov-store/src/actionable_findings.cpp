// The actionable findings of a job by path, for the overlap checks of an
// ingest: they look up a few of them among thousands of passive findings and
// must never read the others' rows. The copy lives on this connection only,
// kept by triggers, and is filled for a job the first time it is asked about,
// so an open never reads the findings of every job the file holds.

#include "store_impl.hpp"

// The path of an actionable finding on its row, or NULL; a row that is not
// JSON is not actionable here (reading it fails elsewhere).
#define OV_STORE_ACTIONABLE_PATH(row)                                                                        \
    "CASE WHEN json_valid(" row ".data) THEN CASE WHEN json_extract(" row ".data,'$.action') IN "             \
    "('trash','tool') THEN json_extract(" row ".data,'$.path') END END"
// Adds `row` ("new") when its job is copied and it is actionable.
#define OV_STORE_COPY_NEW                                                                                    \
    "INSERT INTO actionable_findings(job_id,path,id) SELECT new.job_id,p,new.id FROM (SELECT "                \
    OV_STORE_ACTIONABLE_PATH("new") " AS p) WHERE p IS NOT NULL AND new.job_id IN (SELECT job_id FROM "       \
    "actionable_jobs) ON CONFLICT DO NOTHING;"
#define OV_STORE_DROP_OLD                                                                                    \
    "DELETE FROM actionable_findings WHERE job_id=old.job_id AND path=(" OV_STORE_ACTIONABLE_PATH("old")      \
    ") AND id=old.id;"

namespace ov_store {

namespace {

// The path column has no type, so its values compare exactly as the
// json_extract results they were taken from.
constexpr const char* kActionableCopy =
    "CREATE TEMP TABLE actionable_jobs(job_id TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TEMP TABLE actionable_findings(job_id TEXT NOT NULL, path NOT NULL, id TEXT NOT NULL, "
    "PRIMARY KEY(job_id,path,id)) WITHOUT ROWID;"
    "CREATE TEMP TRIGGER actionable_inserted AFTER INSERT ON main.findings WHEN new.job_id IN (SELECT job_id FROM "
    "actionable_jobs) BEGIN " OV_STORE_COPY_NEW " END;"
    "CREATE TEMP TRIGGER actionable_updated AFTER UPDATE ON main.findings WHEN (old.data IS NOT new.data OR "
    "old.id IS NOT new.id OR old.job_id IS NOT new.job_id) AND (old.job_id IN (SELECT job_id FROM actionable_jobs) "
    "OR new.job_id IN (SELECT job_id FROM actionable_jobs)) BEGIN " OV_STORE_DROP_OLD OV_STORE_COPY_NEW " END;"
    "CREATE TEMP TRIGGER actionable_deleted AFTER DELETE ON main.findings WHEN old.job_id IN (SELECT job_id FROM "
    "actionable_jobs) BEGIN " OV_STORE_DROP_OLD " END;";

constexpr std::string_view kCopied = "SELECT 1 FROM actionable_jobs WHERE job_id=?1";
constexpr std::string_view kCopyJob =
    "INSERT INTO actionable_findings(job_id,path,id) SELECT job_id,p,id FROM (SELECT job_id,id," OV_STORE_ACTIONABLE_PATH(
        "f") " AS p FROM main.findings f WHERE job_id=?1) WHERE p IS NOT NULL ON CONFLICT DO NOTHING";
constexpr std::string_view kMarkCopied = "INSERT INTO actionable_jobs(job_id) VALUES (?1)";

}  // namespace

Result<void> create_actionable_findings(sqlite3* db) { return sql::exec(db, kActionableCopy); }

Result<void> mirror_actionable_findings(Store::Impl& s, std::string_view job_id) {
    {
        auto copied = s.cached(kCopied);
        if (!copied) return std::unexpected(copied.error());
        if (auto r = copied->bind(1, job_id); !r) return r;
        auto row = copied->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return {};
    }
    // The rows and the mark go together, or neither does: the triggers keep
    // only a job that is marked.
    auto savepoint = sql::Savepoint::begin(s.db, "actionable_copy");
    if (!savepoint) return std::unexpected(savepoint.error());
    for (std::string_view statement : {kCopyJob, kMarkCopied}) {
        auto st = s.cached(statement);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return r;
        if (auto r = st->run(); !r) return r;
    }
    return savepoint->release();
}

}  // namespace ov_store

#undef OV_STORE_ACTIONABLE_PATH
#undef OV_STORE_COPY_NEW
#undef OV_STORE_DROP_OLD
