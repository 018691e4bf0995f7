#include "ov_ffi/engine_lock.hpp"
#include "ov_base/utf8.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_store/job.hpp"
#include "ov_store/job_row.hpp"
#include "platform/process/process.hpp"
#include "ov_ffi/photo_deletion.hpp"

namespace ov_ffi::runtime {

namespace {

// Whether a settlement failed on what the job itself holds (a record or an
// event that cannot be read) rather than on the database.
bool job_data_failure(const ov_store::StoreError& error) { return error.kind == ov_store::StoreError::Serialization; }

std::string failure_reason(std::string_view prefix, const std::string& detail) {
    std::string reason(prefix);
    if (ov_base::valid_utf8(detail)) reason += ": " + detail;
    return reason;
}

// Puts every job that an earlier run left unfinished into a state the user
// interface can offer. A job whose own stored data cannot be settled is ended
// as failed with the reason instead of failing every start from now on.
Outcome<void> settle_unfinished_jobs(const ov_store::Store& store) {
    using ov_store::JobStatus;
    auto rows = store.job_rows();
    if (!rows) return store_error(rows.error());
    for (const ov_store::JobRow& row : *rows) {
        if (!row.record) {
            if (auto r = store.fail_job(row.id, failure_reason("Unreadable job record", row.record.error().display()));
                !r)
                return store_error(r.error());
            continue;
        }
        const ov_store::Job& job = *row.record;
        const bool unfinished = job.status == JobStatus::Running || job.status == JobStatus::Paused;
        // An owning tool is never run again: its journal alone settles the job.
        if (unfinished && job.kind == "toolCleanup") {
            OV_TRY(tool_cleanup::reconcile_interrupted_tool(store, job.id));
            continue;
        }
        // A Photos deletion is never asked of the library again: its recorded
        // result alone closes it, and without one it stays paused.
        if (unfinished && job.kind == "photo_cleanup") {
            OV_TRY(finish_interrupted_photo_deletion(store, job.id));
            continue;
        }
        if (job.status != JobStatus::Running) continue;
        if (auto r = store.transition_job(job.id, JobStatus::Paused, false); !r) {
            if (!job_data_failure(r.error())) return store_error(r.error());
            OV_TRY(store.fail_job(job.id, failure_reason("Job could not be paused", r.error().display())));
        }
    }
    return {};
}

}  // namespace

Outcome<void> initialize(std::string_view database_path) {
    // a write to a closed pipe or socket must answer EPIPE, not end the process
    platform::process::ignore_broken_pipes();
    return contained([&] { return install_engine(database_path, settle_unfinished_jobs); });
}

}  // namespace ov_ffi::runtime
