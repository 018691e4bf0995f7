#pragma once
// The single engine of the process: initialisation on a database path and
// the operations on it, each taking the engine lock for its own work. The
// job families' operations come with it.

#include <string>
#include <string_view>

#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/outcome.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "ov_ffi/photo_queries.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/tool_cleanup_run.hpp"

namespace ov_ffi::runtime {

// Opens (or creates) the engine database and installs the engine; the same
// path again succeeds without doing anything, another path is refused.
Outcome<void> initialize(std::string_view database_path);

// Job control of every job kind.
// Pause keeps a running job for a later resume: its worker killed, a "pause"
// event with the caller's reason, status paused, its resource streams gone.
// A job that is not running records nothing. An owning tool that is running
// is not paused (its outcome would be lost): cancel reaches it instead.
inline constexpr std::string_view kToolRunningPause =
    "An owning-tool cleanup that is running cannot be paused; cancel it instead";
Outcome<void> pause(std::string_view job_id, std::string_view reason);
// Cancel ends a job: a running owning tool has its flag raised and nothing
// more; otherwise the worker is killed and forgotten, the job cancelled, and
// a committed tool cleanup's journal aborted.
Outcome<void> cancel(std::string_view job_id);

// Resume. The paused filesystem scans that may be offered, newest first, as
// a JSON array; and the resume of one job: a filesystem scan proves its saved
// scope again and starts over in a new worker, a photo job waits for the
// native side to start it again.
Outcome<std::string> resumable_scans_json();
Outcome<std::string> resume(std::string_view job_id);

}  // namespace ov_ffi::runtime
