#pragma once
// The single engine of the process, the lock every operation takes, and
// initialisation on a database path.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::worker_process {
class WorkerHandle;
}

namespace ov_ffi::runtime {

// Every engine operation answers a value or one sentence for the user.
template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view kLockPoisoned = "Engine lock poisoned";
inline constexpr std::string_view kNotInitialized = "Initialize the local engine first";

// What a filesystem scan carries from its preparation to its end.
struct ScanContext {
    std::vector<std::string> roots;  // as the caller gave them, never normalised
    std::vector<ov_scan::FileIdentity> root_identities;
    std::vector<policy_environment::AncestorChain> root_parents;
    std::string home;
    std::string history;
    policy_environment::PolicyEnvironment policy;
};

// A prepared filesystem scan, waiting under its one-use access token.
struct Prepared {
    std::string job_id;
    ScanContext context;
};

struct Engine {
    ov_store::Store store;
    std::unordered_map<std::string, Prepared> prepared;  // access token -> prepared scan
    std::map<std::string, ScanContext> scans;            // job id -> running scan
    // job id -> its scan worker, signalled only through the handle's pidfd
    std::map<std::string, std::shared_ptr<worker_process::WorkerHandle>> workers;
    std::map<std::string, ov_scan::Cancellation> cancellations;  // owning-tool runs, raised by cancel
    std::optional<std::string> worker_path;
    std::string home;          // HOME at initialisation, until configure_worker replaces it
    std::string storage_dir;   // the folder of the database file
    std::string database_path;  // as passed to initialize
    std::optional<std::set<std::string>> running_owners;
    std::map<std::string, std::string> photo_deletions;  // photo job id -> its photo-cleanup job id
};

// Holds the engine lock and the installed engine. An exception that unwinds
// while it is held poisons the lock for the rest of the process: whatever the
// failed operation left half-done is never touched again.
class EngineLock {
public:
    EngineLock(EngineLock&&) noexcept = default;
    EngineLock& operator=(EngineLock&&) = delete;
    ~EngineLock();

    Engine& engine() const noexcept { return *engine_; }
    Engine* operator->() const noexcept { return engine_; }

private:
    friend struct LockAccess;
    EngineLock(std::unique_lock<std::mutex> lock, Engine* engine) noexcept;

    std::unique_lock<std::mutex> lock_;
    Engine* engine_;
    int unwinding_at_entry_;
};

// Takes the engine lock, blocking until it is free: "Engine lock poisoned" or
// "Initialize the local engine first" otherwise. Not re-entrant: an operation
// that holds it passes the engine on instead of taking it again.
Outcome<EngineLock> take_engine();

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
Outcome<void> pause(std::string_view job_id);
Outcome<void> cancel(std::string_view job_id);

}  // namespace ov_ffi::runtime
