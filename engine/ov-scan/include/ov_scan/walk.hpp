#pragma once
// The parallel walk of a scan's roots: identities read relative to open
// folder descriptors, snapshots of complete folders on the way back up, and
// duplicate candidates grouped by size.

#include <ov_scan/channel.hpp>
#include <ov_scan/error.hpp>
#include <ov_scan/exclusions.hpp>
#include <ov_scan/identity.hpp>
#include <ov_scan/records.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_scan {

inline constexpr std::string_view kLimitReason = "Scan metadata memory limit reached; choose a smaller folder";
// Stack of every thread that walks: the walk recurses once per folder level,
// and a thread waiting for its subfolders may take on another subtree on top.
inline constexpr std::size_t kWalkStackBytes = 64u << 20;

// Bounds on the memory a walk may hold for metadata.
struct WalkLimits {
    // A folder stops listing once the visited set holds this many pairs.
    std::uint64_t visited_pairs = 200'000;
    // A folder stops listing once the running metadata estimate exceeds this.
    std::uint64_t metadata_budget = 117'440'512;
};

// An open root folder. Shared by the walk of its root and every candidate
// found below it, so the descriptor stays open until hashing is done.
struct Anchor {
    std::string path;
    std::uint64_t device = 0;
    UniqueFd descriptor;
};

struct Candidate {
    std::string relative_path;
    std::string path;
    FileIdentity identity;
    std::shared_ptr<const Anchor> anchor;
    // The folder that lists the file, held open since the walk when there
    // was room: the file is then reached by its last name alone, one status
    // read instead of a walk down the relative path. Empty otherwise.
    std::shared_ptr<const UniqueFd> folder = {};
};

// Size in bytes to the candidates of that size, each list in path order.
using CandidateMap = std::map<std::uint64_t, std::vector<Candidate>>;

// True when path `a` sorts before `b` by components (the root, then each
// name, as bytes); repeated separators and "." components do not count.
bool path_less(std::string_view a, std::string_view b) noexcept;

// The protection settings a request carries.
ScanProtection protection_of(const ScanRequest& request);

// State shared by every thread of one walk.
class WalkShared {
public:
    WalkShared(const ScanRequest& request, const Cancellation& cancellation, bool parallel, EventSender sender,
               WalkLimits limits = {});
    ~WalkShared();
    WalkShared(const WalkShared&) = delete;
    WalkShared& operator=(const WalkShared&) = delete;

    // Sends one event; dropped without a word when the receiver is gone.
    void emit(EventData event) { sender_.send(std::move(event)); }
    void emit_all(std::vector<EventData>& events) { sender_.send_all(events); }
    void emit_lines(EncodedLines& lines) { sender_.send_lines(lines); }
    // Records that a limit was hit; only the first call sends an event.
    void stop_at_limit(std::string_view path);

    // Adds (device, inode) to the visited set; false when it was there.
    bool visit(std::uint64_t device, std::uint64_t inode);
    std::uint64_t visited_count() const noexcept { return visited_count_.load(std::memory_order_relaxed); }
    void add_candidate(Candidate candidate);
    // All candidates, each size's list in path order; with `drop_single_sizes`
    // only sizes that two or more candidates share.
    CandidateMap take_candidates(bool drop_single_sizes = false);
    // One candidate list per pool thread, so that adding takes no lock;
    // threads outside the pool share one list behind a mutex.
    void prepare_lanes(std::size_t threads);

    const ScanRequest& request;
    const ScanProtection protection;
    const Cancellation cancellation;
    const bool parallel;
    const WalkLimits limits;
    // When set, events are encoded on the walk's threads.
    const LineSink* lines = nullptr;

    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> directories{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> metadata_bytes{0};
    std::atomic<bool> limit_reached{false};

private:
    struct VisitedShard;
    EventSender sender_;
    std::unique_ptr<VisitedShard[]> visited_;
    std::atomic<std::uint64_t> visited_count_{0};
    std::mutex candidates_mutex_;
    std::vector<Candidate> shared_lane_;
    std::vector<std::vector<Candidate>> lanes_;
};

// Walks one folder and everything below it. Nothing (no value) when the
// folder was already entered, was cancelled, or is not complete and clean;
// its snapshot otherwise. `descriptor` stays owned by the caller.
// `held`, when given, is the same folder's descriptor shared with the
// candidates found in it, which then keep it open for their hashing.
Result<std::optional<TreeSnapshot>> walk(WalkShared& shared, const std::shared_ptr<const Anchor>& anchor,
                                         int descriptor, std::string_view relative_path, const ParentChain& parents,
                                         const std::shared_ptr<const UniqueFd>& held = {});

struct WalkOptions {
    WalkLimits limits;
    // Leave out the sizes only one candidate has: nobody hashes them.
    bool drop_single_sizes = false;
    const LineSink* lines = nullptr;
};

struct WalkResult {
    // files, directories, skipped, metadataBytes and coverageComplete filled.
    ScanSummary summary;
    CandidateMap candidates;
};

// Walks the request's roots in order on a pool of `threads` threads (0: the
// pool's default). The sender is released when the call returns.
Result<WalkResult> walk_roots(const ScanRequest& request, const Cancellation& cancellation, std::size_t threads,
                              EventSender sender, WalkLimits limits = {});
Result<WalkResult> walk_roots(const ScanRequest& request, const Cancellation& cancellation, std::size_t threads,
                              EventSender sender, const WalkOptions& options);

}  // namespace ov_scan
