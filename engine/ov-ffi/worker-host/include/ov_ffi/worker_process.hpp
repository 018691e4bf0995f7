#pragma once
// One scan worker process per job run: its launch, the supervisor that feeds
// it the request and batches its output lines, and the silence watchdog.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace platform::process {
class Child;
}

namespace ov_ffi::worker_process {

inline constexpr std::size_t kBatchEvents = 128;
inline constexpr std::uint64_t kBatchLineBytes = 8'388'608;
inline constexpr std::chrono::milliseconds kBatchAge{100};
inline constexpr std::uint64_t kMaxLineBytes = 33'554'432;     // newline included
inline constexpr std::uint64_t kMaxRequestBytes = 33'554'431;  // newline excluded
inline constexpr std::uint64_t kSilenceLimitMs = 60'000;

// Where a flushed batch goes, in order; an error ends the run.
using BatchSink = std::function<Outcome<>(std::string_view job_id, std::vector<nlohmann::json> values)>;

// The events of one run waiting to be ingested together.
struct ObservationBatch {
    std::vector<nlohmann::json> values;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t line_bytes = 0;  // saturating
    bool snapshot_seen = false;
    BatchSink sink;  // required before the first flush

    Outcome<> flush(std::string_view job_id);
    bool old(std::chrono::steady_clock::time_point now) const { return now - started >= kBatchAge; }
};

// Parses one raw output line (newline included when it has one) and batches
// it; any error text ends the run.
Outcome<> accept_line(std::string_view job_id, std::string_view line, ObservationBatch& batch, bool& finished_seen);

// The host's hold on a running worker. Signals go through the child's pidfd
// and only under `mutex`, which the supervisor also holds while it reaps, so
// no signal can reach a process that reused the id.
class WorkerHandle {
public:
    explicit WorkerHandle(std::unique_ptr<platform::process::Child> child);
    ~WorkerHandle();
    WorkerHandle(const WorkerHandle&) = delete;
    WorkerHandle& operator=(const WorkerHandle&) = delete;

    std::uint32_t pid() const noexcept { return pid_; }
    // SIGKILL unless the worker was already reaped; true when it was sent.
    bool kill() noexcept;
    // Whether the worker has ended, reaping it when it has; no blocking.
    bool reap_if_exited() noexcept;
    // Blocks (without the mutex) until the worker ends, then reaps it.
    std::expected<int, std::string> wait_and_reap();  // exit code, -1 for a signal
    bool reaped() const noexcept;
    platform::process::Child& child() noexcept { return *child_; }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<platform::process::Child> child_;
    std::uint32_t pid_ = 0;
};

// What a run reports to whoever hosts it (the engine). This layer never knows
// the host; each callback is called without any lock of this layer held.
struct RunHost {
    // The worker was started and proven to be the checked program. The host
    // records it or refuses the run, which then kills and reaps the worker.
    std::function<Outcome<>(std::string_view job_id, const std::shared_ptr<WorkerHandle>& worker)> started;
    // A closed batch of parsed event lines, on the supervisor thread.
    BatchSink batch_ready;
    // Once per supervised run, after its worker was reaped: no text after a
    // clean finish, otherwise why the run ended.
    std::function<void(std::string_view job_id, const std::optional<std::string>& error,
                       const std::shared_ptr<WorkerHandle>& worker)>
        finished;
};

// Bounds of one run; tests shorten the silence limit.
struct Supervision {
    std::uint64_t silence_limit_ms = kSilenceLimitMs;
    std::chrono::milliseconds watchdog_poll{50};
};

// Starts the worker for a job, lets the host record it and starts the
// supervisor and the watchdog. `finished` is not called when the launch
// fails: the caller ends the job with the answer. Must be called without any
// lock that the host's callbacks take.
Outcome<> launch(std::string_view job_id, std::string_view worker_path, nlohmann::json request, RunHost host,
               const Supervision& supervision = {});

// Counts serialised bytes against the request limit, storing none.
namespace checked_request_size {
struct Counter {
    std::uint64_t total = 0;
    std::uint64_t limit = kMaxRequestBytes;
    Outcome<> add(std::uint64_t n);
};
}  // namespace checked_request_size

inline constexpr std::string_view kRequestTooLarge =
    "Worker request exceeds bounded transport; reduce exported cache or roots";

}  // namespace ov_ffi::worker_process
