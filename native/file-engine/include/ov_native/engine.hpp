#pragma once
// The native file engine: settings, access-preparation state and scan state
// in one object that its owner keeps for the life of the process (and each
// read worker makes one of its own). One thread at a time uses it, except
// for `cancel` and `is_cancelled`, which go through the worker registry's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_native/command_runner.hpp"
#include "ov_native/error.hpp"
#include "ov_native/finding.hpp"
#include "ov_native/history.hpp"
#include "ov_native/model.hpp"

namespace platform::process {
class Child;
}

namespace ov_native {

using TextSet = std::set<std::string, std::less<>>;
// The string-keyed object the storage figures answer.
using StorageRecord = nlohmann::json;
// Moves one object to the Trash and answers where it went.
using TrashOperation = std::function<Result<std::string>(const std::string& path)>;

// What a read-only measurement found: allocated bytes, entries (the root
// included) and whether it saw everything.
struct ReadOnlyMeasurement {
    std::int64_t bytes = 0;
    std::int64_t count = 0;
    bool complete = false;
    friend bool operator==(const ReadOnlyMeasurement&, const ReadOnlyMeasurement&) = default;
};

// Where checkpoint imports find the findings by path, kept from one import
// to the next so that a stream of checkpoints is not indexed again each time.
struct FindingPathIndex {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> ids;  // URL path to finding id
    TextSet actionable;                                   // paths of findings with action "trash" or "tool"
    std::size_t findings = static_cast<std::size_t>(-1);  // the findings count it matched
    std::string job;                                      // the scan it matched
};

// What clearing a cache through its tool came to.
struct ToolCleanupOutcome {
    std::string state;  // "deleted" or "partial"
    std::int64_t bytes = 0;  // freed, never negative
    std::string reason;
    std::optional<nlohmann::json> item;  // the updated item of a partial one
};

// Told each JSON object line of a read worker; its failure ends the read.
using WorkerLineHandler = std::function<Result<void>(const nlohmann::json& line)>;

// What the owner sets up and may replace after construction.
struct EngineSettings {
    std::string home;
    std::string history_directory;
    std::string history_path;
    std::string mobile_documents_path;
    std::string cloud_storage_path;
    TrashOperation trash_operation;
    std::string accounting_root;
    // Empty means absent: the engine's own listings are used.
    std::function<Result<TextSet>()> process_provider;
    // The process listing of the active-process check: its program, and the
    // bounds past which it counts as failed (a hung or endless listing must
    // not stall the engine, and a cut one could hide a running tool).
    std::string process_listing_program = "/bin/ps";
    std::chrono::milliseconds process_listing_deadline{10'000};
    std::size_t process_listing_cap = 4u << 20;  // bytes
    std::function<TextSet()> owners_provider;
    std::optional<std::string> worker_executable;
    double worker_idle_timeout = 60.0;           // seconds
    std::uint64_t memory_limit = 2'147'483'648;  // bytes
    // Replaceable for tests: the time of progress and measurement budgets,
    // and the resident memory (none when it cannot be read).
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    std::function<std::optional<std::uint64_t>()> resident_memory;
    std::function<void(const nlohmann::json& event)> emitter = [](const nlohmann::json&) {};
    CommandRunner command_runner;
    // Writes a history session for a cleanup or a restore; empty: `save`.
    std::function<Result<void>(const OVHistorySession& session)> session_writer;
    // Where installed applications are looked for, in order.
    std::vector<std::string> application_folders;
    // Where developer tools are looked for, in order.
    std::vector<std::string> tool_folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    TextSet excluded_components{".git", ".Trash", ".Trashes", "Orvane", "OrvaneTransfers"};
    TextSet excluded_extensions{"photoslibrary", "photolibrary", "app",        "framework",
                                "bundle",        "sparsebundle", "sparseimage"};
};

// The findings of the current scan and what they were derived from.
struct ScanState {
    std::map<std::string, OVFinding> findings;
    std::string scan_job;
    TextSet scanned_paths;
    std::map<std::string, std::vector<std::string>> duplicate_groups;
    std::map<std::int64_t, std::vector<std::string>> duplicate_candidates;
    std::map<std::string, std::pair<OVIdentity, std::string>> digest_cache;
    std::map<std::string, OVToolPlan> tool_plans;
    FindingPathIndex finding_index;
    TextSet generated_roots;
    TextSet inspected_generated_trees;
    double read_only_measurement_remaining = 3.0;  // seconds
    std::map<std::string, double> photo_scores;
    TextSet inspected_original_ids;
    std::map<std::string, std::string> validated_original_digests;
    // The running applications, captured for the length of one scan.
    std::optional<TextSet> owners_snapshot;
};

// What the access probes verified and the frozen scope, keyed by location path.
struct AccessPreparation {
    bool verify_recovery_access = true;
    std::map<std::string, OVAccessLocation> verified_access;
    std::map<std::string, std::vector<std::string>> verified_children;
    std::optional<TextSet> inspected_root_children;
    std::map<std::string, StorageRecord> verified_storage;
    std::optional<StorageRecord> prepared_storage;
    std::optional<TextSet> recovery_roots;
    TextSet verified_recovery_paths;
    std::optional<std::string> prepared_token;
    std::vector<OVAccessLocation> prepared_locations;
};

// The counters and phases that progress events report.
struct ProgressState {
    std::int64_t processed = 0;
    std::chrono::system_clock::time_point last_progress{};  // the distant past
    std::string phase_name;
    std::int64_t phase_index = 0;
    std::int64_t phase_count = 0;  // 0: no phase
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::int64_t memory_checks = 0;
};

// Cancelled jobs and the read worker running for each. `cancel` may come
// from another thread than the scan's, so both live under one lock.
class WorkerRegistry {
public:
    bool cancelled(std::string_view job) const;
    // Marks the job cancelled for good; answers its running worker, if any.
    std::shared_ptr<platform::process::Child> cancel(const std::string& job);
    // Registers the job's worker; answers whether the job was already cancelled.
    bool enter(const std::string& job, std::shared_ptr<platform::process::Child> worker);
    // Forgets the job's worker unless another one took its place.
    void leave(const std::string& job, const std::shared_ptr<platform::process::Child>& worker);
    std::size_t running() const;

private:
    mutable std::mutex cancellation_lock;
    TextSet cancellations;                                                          // guarded
    std::map<std::string, std::shared_ptr<platform::process::Child>> read_workers;  // guarded
};

class OVMacEngine {
public:
    using Clock = std::chrono::system_clock;

    // `home` is standardised; an explicit history folder is kept as given.
    // Touches no file and cannot fail.
    explicit OVMacEngine(std::string_view home, std::optional<std::string> history_directory = std::nullopt,
                         TrashOperation trash_operation = {});
    OVMacEngine(const OVMacEngine&) = delete;
    OVMacEngine& operator=(const OVMacEngine&) = delete;
    ~OVMacEngine();

    // Whether the path lies in a place that is never a finding and never
    // entered. Pure text work on the lexically standardised path.
    bool is_protected(std::string_view path, bool ignoring_trash, bool allowing_generated) const;

    // Forgets what earlier probes verified and voids a frozen scope.
    void begin_access_preparation();
    // The 28 fixed locations, or with a chosen root that folder and the Trash.
    std::vector<OVAccessLocation> access_locations(const std::optional<std::string>& root = std::nullopt) const;

    // Refuses system locations, "/", the home folder (unless allowed),
    // protected places (unless in a Trash and allowed) and any symbolic link
    // on the way, all judged on the one standardised path.
    Result<void> check_path(std::string_view path, bool allow_home, bool allow_trash) const;
    // Admits only paths inside the analysis and recovery locations, outside
    // repositories and cloud folders, with no symbolic link on the way.
    Result<void> check_inspection_path(std::string_view path) const;

    // Starts the scan state of a new job; keeps the phases, the progress
    // times, the memory-check count and the cancellations.
    void reset_scan(const std::string& job);
    // Starts a run of `count` phases now.
    void begin_phases(std::int64_t count);
    // "Cancelled" once the job is cancelled; on every 4096th call it also
    // reads the resident memory and refuses to go on above `memory_limit`.
    Result<void> check_cancellation(const std::string& job);
    // Emits a progress event unless one went out in the last 0.1 s (a forced
    // one always goes).
    void progress(const std::string& job, std::string_view label, bool force);

    // The identity of a file or folder tree: the root's identity, a SHA-256
    // over every entry's relative path and identity in snapshot order (the
    // root's status-change time left out), the allocated bytes of its files
    // (each once) and the entry count. Refuses protected entries (a Trash
    // and generated folders only with allow_trash), links, other volumes
    // and special files. An empty job checks no cancellation.
    Result<OVSnapshot> snapshot(const std::string& path, const std::string& job, bool count_progress, bool allow_trash);

    // The size of what may not be offered for cleanup, from metadata only,
    // never following a link or leaving the root's volume: at most 2 s and
    // 20,000 entries each, within the scan's budget of
    // `read_only_measurement_remaining` seconds. Fails only for a cancelled
    // job or a root that cannot be inspected.
    Result<ReadOnlyMeasurement> measure_read_only(const std::string& path, const std::string& job);

    // The capacity and free space of the volume that holds the folder
    // (`accounting_root` when none is given), its path, and its device as
    // "volumeId" when its identity can be read. Never fails: figures that
    // cannot be read are 0 with "bytesKnown" false.
    StorageRecord storage(const std::optional<std::string>& path = std::nullopt) const;
    // Points the storage figures at a chosen readable folder (or answers
    // those of the current one); a refused folder leaves them as they were.
    Result<StorageRecord> measure_storage(const std::optional<std::string>& path);

    // The installed application that owns a cache folder: the name itself,
    // or the identifier it extends by one ".ShipIt", ".helper" or ".updater".
    static std::optional<std::string> cache_owner(std::string_view name, const TextSet& installed);
    // Three or more dot-separated labels of letters, digits and "-", the
    // first a usual top-level label, the last no file extension.
    static bool looks_like_bundle_identifier(std::string_view name);
    // The cleanup plan of a cache through its tool ("python3" for "pip"):
    // the first executable regular file of that name in `tool_folders`,
    // links resolved, with its identity; none when the tool is absent.
    std::optional<OVToolPlan> make_tool_plan(const std::string& kind, const std::string& cache) const;
    // Switches the finding to cleanup by the plan's tool and emits it again.
    void attach_tool(const OVToolPlan& plan, const OVFinding& finding);
    // Whether git shows the build folder below the project to be generated:
    // nothing in it tracked, the folder ignored, the project's pubspec.lock
    // tracked. Fails only when git cannot be run.
    Result<bool> git_proves_generated(const std::string& project, const std::string& relative) const;

    // The finding builder: one item per path and scan, measured with a tree
    // snapshot, or an unreadable or protected item when it cannot be
    // inspected; nothing for a missing or protected path or one that is not
    // UTF-8. Keeps nested cleanups from overlapping and marks items whose
    // owner runs. Fails only when the job was cancelled.
    Result<void> add(const std::string& path, const std::string& title, const std::string& category,
                     const std::string& reason, const std::string& tier, const std::optional<std::string>& owner,
                     const std::string& action, const std::string& job);
    // The bundle identifiers of the running applications (`owners_provider`
    // when set).
    TextSet running_owners() const;

    // Marks the job cancelled for the rest of the engine's life and kills its
    // running read worker with the worker's group. Never waits.
    void cancel(const std::string& job);
    // Writes one whole line; false when it could not all be written. A
    // closed reader fails the write instead of ending the process.
    static bool write_worker_output(std::string_view data, int descriptor);

    // A finding as it travels in a checkpoint: its item, and its owner,
    // snapshot and tool plan where it has them.
    Result<nlohmann::json> checkpoint_record(const OVFinding& finding) const;
    // The checkpoint of the listed findings (all when none are listed); only
    // a final one carries the duplicate candidates and the digest cache.
    Result<nlohmann::json> export_checkpoint(const std::optional<std::vector<std::string>>& ids, bool final);
    // Merges a worker's checkpoint and emits the findings it changed.
    Result<void> import_checkpoint(const nlohmann::json& checkpoint, const std::string& job);
    Result<nlohmann::json> export_digest_cache() const;
    Result<void> import_digest_cache(const nlohmann::json& cache, const std::optional<std::string>& job);
    // An existing cleanup finding holds the imported path inside it.
    static bool contains_imported(const OVFinding& existing, std::string_view imported_path);
    // An existing cleanup finding lies inside the imported path.
    static bool inside_imported(const OVFinding& existing, std::string_view imported_path);
    // Whether a finding at exactly this path was measured with a snapshot.
    bool has_measured_finding(std::string_view path) const;
    // Enumeration errors: the analysis scan reports the error and stops;
    // the personal-folder scan counts it, reports the entry as unreadable
    // and goes on.
    bool analysis_enumeration_failed(const std::string& job, std::string_view path, int error);
    bool personal_enumeration_failed(const std::string& job, std::string_view path, int error,
                                     std::int64_t& unreadable);

    // Checks one catalogue location in a read worker and records what it
    // verified; answers {"id", "path", "status", "reason"?, ...the worker's
    // access line}. Fails only for an unknown id or a cancelled job.
    Result<nlohmann::json> probe_access(const std::string& job, const std::string& id,
                                        const std::optional<std::string>& root,
                                        const std::optional<std::string>& session_id);
    // Freezes verified locations, in the order given, as the scope of the
    // next scan with a new one-use token: {"token", "locations"}.
    Result<nlohmann::json> freeze_access(const std::vector<std::string>& ids, const std::optional<std::string>& root);

    // A chosen folder: each entry directly inside it for review, then its
    // exact duplicates; without a root the whole home sequence. Ends with a
    // "complete" event.
    Result<void> scan(const std::string& job, const std::optional<std::string>& root);
    // Measures an analysis location read-only and stores its one guide
    // finding, which is never emitted.
    Result<void> scan_analysis(const std::string& path, const std::string& title, const std::string& job);

    // Scans the frozen scope of `token` (used once) location by location, a
    // read worker each; a failed location becomes a coverage finding, and
    // the scan ends with a "complete" event. Fails when the token is not
    // the prepared one, or with the error that ended a cancelled job.
    Result<void> scan_prepared(const std::string& job, const std::string& token, bool photos);

    // Runs one read worker on the request to its end: the "access" lines and
    // final checkpoints it wrote, in order. Every object line also goes to
    // `receive`. The worker is killed with its group on cancellation, after
    // `idle_timeout` seconds of silence and on any failure.
    Result<std::vector<nlohmann::json>> read_worker(const std::string& job, const nlohmann::json& request,
                                                    double idle_timeout, const WorkerLineHandler& receive = {});
    // The read-worker mode of a process started with "--orvane-read-worker"
    // and a request file among `arguments`; answers its exit status.
    static std::int32_t run_read_worker(std::span<const std::string> arguments);

    // Content duplicates: equal size, then an equal first MiB, then an equal
    // SHA-256 of the whole file. Every group goes into `duplicate_groups`
    // (path order, keeper first) and every member but the keeper becomes a
    // finding. Fail only for a cancelled job or a failed `add`.
    Result<void> detect_duplicates(const std::string& root, const std::string& job, std::int64_t minimum_bytes);
    Result<void> compare_duplicate_candidates(const std::map<std::int64_t, std::vector<std::string>>& buckets,
                                              const std::string& job);
    // The SHA-256 text of a regular file (only its first MiB with
    // prefix_only), refused unless the file stayed the one whose identity
    // was read before. An empty job checks no cancellation and reports no
    // progress.
    Result<std::string> sha256(const std::string& path, const std::string& job, bool prefix_only);
    // The member record of one file of a group finding; never fails.
    nlohmann::json photo_member(const std::string& path, const std::optional<std::string>& current_id,
                                const std::optional<std::string>& thumbnail,
                                const std::vector<std::string>& reasons) const;

    // Large files, installers left in Downloads and exact duplicates of one
    // personal folder.
    Result<void> scan_personal(const std::string& folder, const std::string& job);
    // Flutter build output in the code folders (the default ones under the
    // home folder when `roots` is absent), at most 3,000 folders a call.
    Result<void> discover_flutter_projects(const std::string& job,
                                           const std::optional<std::vector<std::string>>& roots);
    // The fixed known locations that lie in an allowed root (all without
    // any), then application caches, and without allowed roots also
    // application data and broken startup entries.
    Result<void> scan_known_locations(const std::string& job, const std::optional<TextSet>& allowed_roots);

    // Writes the session atomically to "<id>.json" in the history folder,
    // folder 0700 and file 0600, reached from "/" without following a link.
    // Refuses an id that is not an upper-case UUID, writing nothing.
    Result<void> save(const OVHistorySession& session);
    // Every session, newest first (equal times in listing order). Pending
    // items are settled when recovery access is verified, and the sessions
    // that changed are saved. One damaged file fails the whole call.
    Result<std::vector<OVHistorySession>> history();
    // What the session still holds in the Trash, item by item; never fails.
    nlohmann::json history_presentation(const OVHistorySession& session);
    // The presentation of one session with the storage figures of the
    // accounting volume and whether its items lie on other volumes.
    Result<nlohmann::json> refresh_cleanup_session(const std::string& id);

    // Refuses while a build tool that may be using the path runs: markers in
    // the path text name the tools (the last matching rule decides), and
    // only then are the running processes listed.
    Result<void> check_active_processes(const std::string& path) const;
    // Clears the finding's cache with its plan's tool, when the tool is the
    // one recorded at scan time, and judges what the tool left: gone or empty
    // is "deleted" (finding and plan forgotten), anything else "partial" with
    // the finding re-measured in place. `measured` is the item's size just
    // before the run.
    Result<ToolCleanupOutcome> clean_with_tool(OVFinding finding, OVToolPlan plan, const std::string& job,
                                               std::int64_t measured);

    // Registers a chosen video file as a "Video original" finding and marks
    // it inspected; a video inspected before keeps its id.
    Result<nlohmann::json> inspect_video(const std::string& path);
    // Proves an inspected original unchanged since its inspection and equal
    // in content to the compression input's digest, and records that digest:
    // {"verified": true, "id", "sha256"}.
    Result<nlohmann::json> validate_compression_original(const std::string& id, const std::string& path,
                                                         const std::string& digest, const std::string& job);

    // Removes confirmed findings: each is checked again against its scan,
    // then moved to the Trash with its history entry saved before and after
    // the move, or cleared by its tool. One "itemComplete" event per item
    // reached and, unless a cancellation stops it, one "complete" event.
    // Fails only for a refused selection or a cancellation between items.
    Result<void> cleanup(const std::string& job, const std::vector<std::string>& ids, bool confirmed);
    // Moves the session's trashed items (those named, when a list is given)
    // back where they came from when each is provably the object that was
    // moved and nothing is in its place: {"restored", "skipped"}.
    Result<nlohmann::json> restore(const std::string& session, const std::optional<std::vector<std::string>>& ids);

    // Settings; the owner may replace them after construction.
    EngineSettings settings;
    ScanState scan_state;
    AccessPreparation access_state;
    ProgressState progress_state;

    // Whether the job was cancelled; safe from any thread.
    bool is_cancelled(std::string_view job) const;
    // How many read workers are registered now.
    std::size_t running_read_workers() const;

private:
    WorkerRegistry workers_;
};

}  // namespace ov_native
