#pragma once
// The engine's state and the lock every operation takes: for the job
// families and the runtime, which hand out operations instead.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov_ffi/outcome.hpp"
#include "ov_ffi/photo_streams.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::worker_process {
class WorkerHandle;
}

namespace ov_ffi::runtime {

// How far a scan's stored events took its walk, which visits the roots one
// after another: the root of the last stored path, and whether the walk
// ended (the duplicates phase began).
struct WalkProgress {
    std::size_t root = 0;
    bool ended = false;
};

// What a filesystem scan carries from its preparation to its end.
struct ScanContext {
    std::vector<std::string> roots;  // as the caller gave them, never normalised
    std::vector<ov_scan::FileIdentity> root_identities;
    std::vector<policy_environment::AncestorChain> root_parents;
    std::string home;
    std::string history;
    policy_environment::PolicyEnvironment policy;
    WalkProgress walk;
};

// A job's end that the disk refused to store: its events (the final one,
// then the status event the store adds with the status) and findings as the
// canonical texts the store would hold, and its status. Queries read the job
// as ended meanwhile.
struct HeldFinding {
    std::string id;
    std::string text;
    bool visible = true;  // what the user interface lists
};
struct HeldEnd {
    std::vector<std::string> events;
    std::vector<HeldFinding> findings;
    ov_store::JobStatus status{};
};

// A prepared filesystem scan, waiting under its one-use access token.
struct Prepared {
    std::string job_id;
    ScanContext context;
};

// The filesystem scans' part of the engine.
struct ScanJobs {
    std::unordered_map<std::string, Prepared> prepared;  // access token -> prepared scan
    std::map<std::string, ScanContext> scans;            // job id -> running scan
    // job id -> its scan worker, signalled only through the handle's pidfd
    std::map<std::string, std::shared_ptr<worker_process::WorkerHandle>> workers;
    std::optional<std::string> worker_path;
    // job id -> its end, until the store takes it (held_ends.hpp)
    std::map<std::string, HeldEnd, std::less<>> held_ends;
};

// The cleanup jobs' part: owning-tool runs and Photos deletions.
struct CleanupJobs {
    // job id -> the flag of its owning tool, while the tool runs without the
    // lock; cancel raises it
    std::unordered_map<std::string, ov_scan::Cancellation> cancellations;
    // the programs an owning tool must still resolve to, and its run's bounds
    policy_environment::ToolCandidates tool_candidates = policy_environment::default_tool_candidates();
    tool_cleanup::ToolRunLimits tool_limits;
    // review job id -> its photo cleanup job waiting for the deletion's
    // result; memory only, so a restart forgets every pending deletion
    std::map<std::string, std::string, std::less<>> photo_deletions;
};

// The photo jobs' part.
struct PhotoJobs {
    // Open original-resource streams of the photo jobs.
    ResourceStreams resources;
};

struct Engine {
    ov_store::Store store;
    std::string home;           // HOME at initialisation, until configure_worker replaces it
    std::string storage_dir;    // the folder of the database file
    std::string database_path;  // as passed to initialize
    // The native side's latest list of running process names; each consuming
    // step takes it, so one observation serves one step. Never stored.
    std::optional<std::set<std::string>> running_owners;
    ScanJobs scan_jobs;
    CleanupJobs cleanup_jobs;
    PhotoJobs photo_jobs;
};

// Drops every open resource stream of the job. The caller holds the lock.
inline void discard_photo_members(Engine& engine, std::string_view job_id) {
    engine.photo_jobs.resources.drop_job(job_id);
}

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

inline constexpr std::string_view kObservationRequired = "Fresh native running-app observation required";
inline constexpr std::string_view kMutationObservationRequired =
    "Fresh running-app observation required at mutation boundary";

// The one way a step consumes the running-owner observation: it leaves the
// engine whether the step then succeeds or not; `missing` when there is none.
Outcome<std::set<std::string>> take_running_owners(Engine& engine, std::string_view missing);

}  // namespace ov_ffi::runtime
