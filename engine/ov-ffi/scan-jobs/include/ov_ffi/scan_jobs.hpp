#pragma once
// Filesystem scans: root inspection and preparation, the start, the worker
// runs the engine hosts, and the order of resumable scans.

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

// Checks an approved scan root on disk: absolute without "..", no symbolic
// link at or above it below "/", and a folder. Takes no lock.
Outcome<void> inspect_root(std::string_view path);

// Checks the roots, records their identities and parent chains, creates the
// scan's job (status prepared) and answers a one-use access token.
Outcome<std::string> prepare_scan(std::string_view job_id, const std::vector<std::string>& roots);

// Newest first by "updatedMs" (missing or not a non-negative integer counts
// as 0); equal values keep their order.
void order_resumable_scans(std::vector<nlohmann::json>& records);

// Worker pipeline: configuration, batch intake, the end of a run.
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

}  // namespace ov_ffi::runtime
