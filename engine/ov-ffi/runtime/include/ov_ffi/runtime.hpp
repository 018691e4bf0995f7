#pragma once
// The single engine of the process: initialisation on a database path and
// the operations on it, each taking the engine lock for its own work.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::worker_process {
class WorkerHandle;
struct RunHost;
}  // namespace ov_ffi::worker_process

namespace ov_ffi::runtime {

// Opens (or creates) the engine database and installs the engine; the same
// path again succeeds without doing anything, another path is refused.
Outcome<void> initialize(std::string_view database_path);

// Checks an approved scan root on disk: absolute without "..", no symbolic
// link at or above it below "/", and a folder. Takes no lock.
Outcome<void> inspect_root(std::string_view path);

// Checks the roots, records their identities and parent chains, creates the
// scan's job (status prepared) and answers a one-use access token.
Outcome<std::string> prepare_scan(std::string_view job_id, const std::vector<std::string>& roots);

// Newest first by "updatedMs" (missing or not a non-negative integer counts
// as 0); equal values keep their order.
void order_resumable_scans(std::vector<nlohmann::json>& records);

// Worker pipeline: configuration, batch intake, the end of a run, pause and cancel.
// The worker host reports each run through worker_host().
Outcome<void> configure_worker(std::string_view worker_path, std::string_view home);
// Spends the access token, proves the roots again, moves the job to running
// and launches its worker.
Outcome<void> start_scan(std::string_view job_id, std::string_view token);
// Ingests a batch of worker events in one observation batch of the store.
Outcome<void> ingest_worker_batch(std::string_view job_id, std::vector<nlohmann::json> values);
// Ends a worker run. With `run` given, only that run's registry entry goes,
// so an old run never ends a resumed one.
void worker_finished(std::string_view job_id, const std::optional<std::string>& error,
                     const std::shared_ptr<worker_process::WorkerHandle>& run = nullptr);
// Records a launched worker under the engine lock unless its job stopped
// running meanwhile ("Job cancelled before worker launch").
Outcome<void> worker_started(std::string_view job_id, const std::shared_ptr<worker_process::WorkerHandle>& run);
// The engine as host of its worker runs: worker_started, ingest_worker_batch
// and worker_finished.
const worker_process::RunHost& worker_host();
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

// Owner observations from the native side.
// Replaces the engine's running-owner observation with `names` (an array of
// 1 to 1024-byte texts, at most 4096); a refused submission leaves none.
Outcome<void> submit_running_owners(const nlohmann::json& names);
// The bundle identifiers that the scan's application-cache findings point at.
Outcome<std::vector<std::string>> installed_owner_candidates(std::string_view job_id);
// Replaces the scan's installed owners, reclassifies its application-cache
// findings and records a "policyUpdated" event.
Outcome<void> submit_installed_owners(std::string_view job_id, const std::vector<std::string>& identifiers);

// Runs the owning tool of a committed tool cleanup job once: checks under the
// engine lock, the tool and the look at what it left without it, the outcome
// under the lock again. Answers the tool receipt's JSON text.
Outcome<std::string> execute_tool_cleanup_json(std::string_view job_id);

}  // namespace ov_ffi::runtime
