#include <ov_scan/walk.hpp>

#include <ov_scan/names.hpp>
#include <ov_scan/snapshot.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/paths.hpp>
#include <ov_base/utf8.hpp>
#include <platform/fs/fs.hpp>

#include "digest.hpp"
#include "pool_body.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace ov_scan {
namespace {

constexpr std::uint64_t kProgressPeriod = 128;
// The fixed part of an entry's metadata cost. A folder entry's path twice
// over and this pay for what its level holds while its subtree is walked:
// its record in the listing, its outcome and its link in the parent chain.
constexpr std::uint64_t kEntryRecordBytes = 1024;
constexpr std::size_t kVisitedShards = 64;
// Events of one folder are handed to the channel in groups of this many.
constexpr std::size_t kOutboxFlush = 512;
// A folder is not entered with less stack than this left: a chain deeper
// than the thread's stack allows ends at the limit instead of overflowing.
constexpr std::size_t kStackReserve = 1u << 20;

constexpr std::string_view kEncodingReason = "A filename has unsupported text encoding";
constexpr std::string_view kDatalessReason = "Stored in iCloud; size not reclaimable locally";
constexpr std::string_view kSymlinkReason = "Symlink excluded";
constexpr std::string_view kVolumeReason = "Mounted-volume boundary";
constexpr std::string_view kNonRegularReason = "Non-regular file excluded";
constexpr std::string_view kHardLinkReason = "Hard-linked file has no independently reclaimable copy";
constexpr std::string_view kFileChangedReason = "File changed during enumeration";
constexpr std::string_view kDirectoryReplacedReason = "Directory changed before enumeration";
constexpr std::string_view kDirectoryChangedReason = "Directory changed during enumeration";

struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
        std::uint64_t h = p.second * 0x9E3779B97F4A7C15ull ^ (p.first + 0x632BE59BD9B4E019ull + (p.second << 6));
        h ^= h >> 29;
        return static_cast<std::size_t>(h);
    }
};

// Path components for ordering: the root as "/", then each name.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : path_(path), root_(!path.empty() && path.front() == '/') {}
    bool next(std::string_view& out) {
        if (root_) {
            root_ = false;
            out = "/";
            return true;
        }
        for (;;) {
            while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
            if (pos_ >= path_.size()) return false;
            std::size_t end = path_.find('/', pos_);
            if (end == std::string_view::npos) end = path_.size();
            out = path_.substr(pos_, end - pos_);
            pos_ = end;
            if (out != ".") return true;
        }
    }

private:
    std::string_view path_;
    std::size_t pos_ = 0;
    bool root_;
};

std::string_view last_name(std::string_view path) {
    std::string_view last;
    for (const auto& c : ov_base::paths::components(path))
        if (c.kind == ov_base::paths::ComponentKind::Normal) last = c.name;
    return last;
}

// Bytes of stack below the caller's frame on this thread; unbounded when the
// thread's stack cannot be told.
std::size_t stack_left() noexcept {
    thread_local const std::uintptr_t lowest = [] {
        std::uintptr_t low = 0;
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (::pthread_attr_getstack(&attr, &base, &size) == 0) low = reinterpret_cast<std::uintptr_t>(base);
            ::pthread_attr_destroy(&attr);
        }
        return low;
    }();
    if (lowest == 0) return SIZE_MAX;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > lowest ? here - lowest : 0;
}

// Cheap test before the exclusion rules proper: below a folder that is not
// excluded, only a cloud-provider folder name or a Photos-library ending can
// make an entry excluded.
bool may_be_excluded(std::string_view name) {
    if (name == "Mobile Documents" || name == "CloudStorage") return true;
    constexpr std::string_view kEnding = "photoslibrary";
    if (name.size() < kEnding.size()) return false;
    const auto tail = name.substr(name.size() - kEnding.size());
    for (std::size_t i = 0; i < kEnding.size(); ++i)
        if ((tail[i] | 0x20) != kEnding[i]) return false;
    return true;
}

// Folders held open for their candidates, across every walk of the process,
// and how many may be: half the descriptors the process may open, less a
// margin for everything else.
std::atomic<std::uint64_t> held_folders{0};

std::uint64_t held_folder_budget() noexcept {
    static const std::uint64_t budget = [] {
        const std::uint64_t limit = platform::fs::open_file_limit();
        return limit / 2 > 64 ? limit / 2 - 64 : 0;
    }();
    return budget;
}

struct HeldFolder {
    UniqueFd descriptor;
    explicit HeldFolder(UniqueFd fd) : descriptor(std::move(fd)) {}
    ~HeldFolder() { held_folders.fetch_sub(1, std::memory_order_relaxed); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
};

EventData skipped_event(std::string path, std::string_view reason) {
    return EventData{EventData::Skipped{std::move(path), std::string(reason), false}};
}

// The events of one folder, handed on in groups; whatever is held goes out
// before the folder's subfolders start and when the folder's walk returns.
class Outbox {
public:
    explicit Outbox(WalkShared& shared) : shared_(shared) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() {
        try {
            flush();
        } catch (...) {}
    }
    void push(EventData event) {
        // Lines and plain events are held one kind at a time, so that
        // sending them keeps their order.
        if (shared_.lines != nullptr) {
            if (!events_.empty()) shared_.emit_all(events_);
            if (shared_.lines->encode(event, lines_)) {
                if (lines_.size() >= kOutboxFlush) shared_.emit_lines(lines_);
                return;
            }
            shared_.emit_lines(lines_);
        }
        events_.push_back(std::move(event));
        if (events_.size() >= kOutboxFlush) flush();
    }
    void skip(std::string path, std::string_view reason) {
        shared_.skipped.fetch_add(1, std::memory_order_relaxed);
        push(skipped_event(std::move(path), reason));
    }
    void flush() {
        shared_.emit_lines(lines_);
        shared_.emit_all(events_);
    }

private:
    WalkShared& shared_;
    std::vector<EventData> events_;
    EncodedLines lines_;
};

struct Child {
    std::string name;
    FileIdentity identity;
    std::string relative_path;
};

struct ChildOutcome {
    enum Kind { Complete, Partial, Skipped, Failed } kind = Skipped;
    std::optional<SnapshotEntry> entry;
    std::optional<Error> error;
};
static_assert(sizeof(Child) + sizeof(ChildOutcome) + ParentChain::kLinkBytes <= kEntryRecordBytes);

// Names the pool's threads "ov-walk-N" while they work for the walk; the
// thread that started the walk gets its own name back when it leaves.
class WalkThreadNames : public tbb::task_scheduler_observer {
public:
    explicit WalkThreadNames(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~WalkThreadNames() override { observe(false); }
    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) {
            saved_valid() = ::pthread_getname_np(::pthread_self(), saved(), 16) == 0;
        }
        char name[16];
        std::snprintf(name, sizeof name, "ov-walk-%d", tbb::this_task_arena::current_thread_index());
        ::pthread_setname_np(::pthread_self(), name);
    }
    void on_scheduler_exit(bool is_worker) override {
        if (!is_worker && saved_valid()) ::pthread_setname_np(::pthread_self(), saved());
    }

private:
    static char* saved() {
        thread_local char name[16] = {};
        return name;
    }
    static bool& saved_valid() {
        thread_local bool valid = false;
        return valid;
    }
};

}  // namespace

bool path_less(std::string_view a, std::string_view b) noexcept {
    ComponentCursor ca(a), cb(b);
    for (;;) {
        std::string_view x, y;
        const bool has_x = ca.next(x);
        const bool has_y = cb.next(y);
        if (!has_x || !has_y) return !has_x && has_y;
        if (const int c = x.compare(y); c != 0) return c < 0;
    }
}

ScanProtection protection_of(const ScanRequest& request) {
    return ScanProtection{request.home, request.history, request.generated_roots, request.recovery_root};
}

// An open-addressing set of (device, inode) pairs: one insertion per entry
// walked, so no node allocation. Inode 0 never names a file, so a zeroed slot
// is empty; a real inode 0 is kept aside. Slots are made on the first
// insertion: a snapshot of one small tree touches few of the shards.
struct WalkShared::VisitedShard {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;
    std::size_t used = 0;
    std::unordered_set<std::uint64_t> zero_inode_devices;

    bool insert(std::pair<std::uint64_t, std::uint64_t> key, std::size_t hash) {
        if (key.second == 0) return zero_inode_devices.insert(key.first).second;
        if (slots.empty()) slots.resize(64);
        if (2 * (used + 1) > slots.size()) grow();
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots[i] == key) return false;
            if (slots[i].second == 0) {
                slots[i] = key;
                ++used;
                return true;
            }
        }
    }
    void grow() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> old(slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const auto& key : old) {
            if (key.second == 0) continue;
            std::size_t i = PairHash{}(key) / kVisitedShards & mask;
            while (slots[i].second != 0) i = (i + 1) & mask;
            slots[i] = key;
        }
    }
};

WalkShared::WalkShared(const ScanRequest& request_, const Cancellation& cancellation_, bool parallel_,
                       EventSender sender, WalkLimits limits_)
    : request(request_),
      protection(protection_of(request_)),
      cancellation(cancellation_),
      parallel(parallel_),
      limits(limits_),
      sender_(std::move(sender)),
      visited_(std::make_unique<VisitedShard[]>(kVisitedShards)) {}

WalkShared::~WalkShared() = default;

void WalkShared::stop_at_limit(std::string_view path) {
    if (limit_reached.exchange(true, std::memory_order_acq_rel)) return;
    skipped.fetch_add(1, std::memory_order_relaxed);
    emit(skipped_event(std::string(path), kLimitReason));
}

bool WalkShared::visit(std::uint64_t device, std::uint64_t inode) {
    const std::pair key{device, inode};
    const std::size_t hash = PairHash{}(key);
    auto& shard = visited_[hash % kVisitedShards];
    std::lock_guard lock(shard.mutex);
    const bool inserted = shard.insert(key, hash / kVisitedShards);
    if (inserted) visited_count_.fetch_add(1, std::memory_order_relaxed);
    return inserted;
}

void WalkShared::prepare_lanes(std::size_t threads) { lanes_.resize(threads); }

void WalkShared::add_candidate(Candidate candidate) {
    const int lane = tbb::this_task_arena::current_thread_index();
    if (lane >= 0 && static_cast<std::size_t>(lane) < lanes_.size()) {
        lanes_[static_cast<std::size_t>(lane)].push_back(std::move(candidate));
        return;
    }
    std::lock_guard lock(candidates_mutex_);
    shared_lane_.push_back(std::move(candidate));
}

CandidateMap WalkShared::take_candidates(bool drop_single_sizes) {
    std::lock_guard lock(candidates_mutex_);
    lanes_.push_back(std::move(shared_lane_));
    std::unordered_map<std::uint64_t, std::size_t> sizes;
    if (drop_single_sizes)
        for (const auto& lane : lanes_)
            for (const auto& c : lane) ++sizes[c.identity.size];
    CandidateMap out;
    for (auto& lane : lanes_) {
        for (auto& c : lane) {
            // A size no other file has never reaches hashing; dropping it here
            // also lets go of its folder at once.
            if (drop_single_sizes && sizes[c.identity.size] < 2) continue;
            const std::uint64_t size = c.identity.size;
            out[size].push_back(std::move(c));
        }
    }
    lanes_.clear();
    for (auto& [size, list] : out) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Candidate& a, const Candidate& b) { return path_less(a.path, b.path); });
    }
    return out;
}

Result<std::optional<TreeSnapshot>> walk(WalkShared& shared, const std::shared_ptr<const Anchor>& anchor,
                                         int descriptor, std::string_view relative_path, const ParentChain& parents,
                                         const std::shared_ptr<const UniqueFd>& held) {
    using Nothing = std::optional<TreeSnapshot>;
    const Cancellation& cancellation = shared.cancellation;
    if (cancellation.is_cancelled()) return Nothing{};
    if (stack_left() < kStackReserve) {
        shared.stop_at_limit(ov_base::paths::join(anchor->path, relative_path));
        return Nothing{};
    }

    auto own = identity_fd(descriptor);
    if (!own) return std::unexpected(own.error());
    const FileIdentity self = *own;
    if (!shared.visit(self.device, self.inode)) return Nothing{};
    shared.directories.fetch_add(1, std::memory_order_relaxed);

    // One link on top of the parents' links: all this folder adds to the
    // chain that its entries' events and its subfolders share. The cost its
    // name was charged in the listing above covers it (kEntryRecordBytes).
    const ParentChain chain = parents.then(ScanFile{ov_base::paths::join(anchor->path, relative_path), self});
    const std::string& folder_path = chain.back().path;

    Outbox out(shared);
    out.push(EventData{EventData::Directory{chain.back()}});

    bool clean = !is_protected(shared.protection, folder_path);
    std::uint64_t local_skips = 0;
    std::vector<Child> children;
    std::vector<SnapshotEntry> entries;

    {
        auto names = Names::create(descriptor, shared.request.force_portable_walker);
        if (!names) {
            out.skip(folder_path, names.error().text());
            return Nothing{};
        }

        // The folder itself passed the exclusion test (or every entry fails it),
        // so an entry is excluded exactly when the folder's last name and its
        // own name are.
        const bool folder_excluded = excluded(folder_path);
        const std::string exclusion_prefix = [&] {
            std::string p(last_name(folder_path));
            p.push_back('/');
            return p;
        }();
        const std::uint64_t path_cost = relative_path.size() + anchor->path.size();
        const std::uint64_t minimum_bytes = shared.request.minimum_bytes;
        const int fd = descriptor;

        for (;;) {
            if (cancellation.is_cancelled()) return Nothing{};
            if (shared.limit_reached.load(std::memory_order_acquire) ||
                shared.visited_count() >= shared.limits.visited_pairs) {
                out.flush();
                shared.stop_at_limit(folder_path);
                return Nothing{};
            }
            auto next = names->next();
            if (!next) {
                out.skip(folder_path, next.error().text());
                ++local_skips;
                break;
            }
            if (!*next) break;
            std::string& name = **next;

            const std::uint64_t cost = 2 * (name.size() + path_cost) + kEntryRecordBytes;
            if (shared.metadata_bytes.fetch_add(cost, std::memory_order_relaxed) + cost >
                shared.limits.metadata_budget) {
                out.flush();
                shared.stop_at_limit(folder_path);
                return Nothing{};
            }
            if (!ov_base::valid_utf8(name)) {
                out.skip(folder_path, kEncodingReason);
                ++local_skips;
                continue;
            }
            std::string child_relative = ov_base::paths::join(relative_path, name);
            std::string entry_path = ov_base::paths::join(anchor->path, child_relative);

            auto status = platform::fs::status_at(fd, name);
            if (!status) {
                out.skip(std::move(entry_path), Error::os(status.error().value).text());
                ++local_skips;
                continue;
            }
            const FileIdentity id = identity_from_status(*status);

            std::string_view reason;
            if (id.dataless()) {
                reason = kDatalessReason;
            } else if (ov_base::is_symbolic_link(id.mode)) {
                reason = kSymlinkReason;
            } else if (id.device != anchor->device) {
                reason = kVolumeReason;
            } else if (folder_excluded || (may_be_excluded(name) && excluded(exclusion_prefix + name))) {
                reason = kExcludedReason;
            }
            if (!reason.empty()) {
                out.skip(std::move(entry_path), reason);
                ++local_skips;
                continue;
            }

            if (ov_base::is_directory(id.mode)) {
                children.push_back(Child{std::move(name), id, std::move(child_relative)});
                continue;
            }
            if (!ov_base::is_regular_file(id.mode)) {
                out.skip(std::move(entry_path), kNonRegularReason);
                ++local_skips;
                continue;
            }

            // A regular file.
            if (!shared.visit(id.device, id.inode)) {
                clean = false;  // another link to a file already counted
                continue;
            }
            const std::uint64_t n = shared.files.fetch_add(1, std::memory_order_relaxed) + 1;
            out.push(EventData{EventData::File{ScanFile{entry_path, id}}});
            if (is_protected(shared.protection, entry_path)) {
                clean = false;
                continue;
            }
            if (id.links > 1) {
                out.skip(std::move(entry_path), kHardLinkReason);
                ++local_skips;
                continue;
            }
            // The second read also gives the allocated size. An entry that
            // vanished or was replaced since the listing is routine in caches:
            // it is skipped, never an error for the whole walk.
            auto again = platform::fs::status_at(fd, name);
            if (!again) {
                out.skip(std::move(entry_path), Error::os(again.error().value).text());
                ++local_skips;
                continue;
            }
            if (identity_from_status(*again) != id) {
                out.skip(std::move(entry_path), kFileChangedReason);
                ++local_skips;
                continue;
            }
            auto snapshot = file_snapshot(id, allocated_from_blocks(again->blocks));
            if (!snapshot) return std::unexpected(snapshot.error());
            out.push(EventData{EventData::Snapshot{entry_path, *snapshot, chain}});
            entries.push_back(SnapshotEntry{std::move(name), id, std::move(*snapshot)});
            if (id.size >= minimum_bytes) {
                shared.add_candidate(Candidate{std::move(child_relative), std::move(entry_path), id, anchor, held});
            }
            if (n % kProgressPeriod == 0) out.push(EventData{EventData::Progress{n, 0}});
        }
    }
    out.flush();

    if (!children.empty()) {
        std::vector<ChildOutcome> outcomes(children.size());
        // Hands the folder's state to the subfolder tasks and their outcomes
        // back through an atomic, so the ordering is also visible to tools
        // that cannot see inside the pool's own synchronisation.
        std::atomic<std::size_t> handoff{0};
        handoff.store(0, std::memory_order_release);
        auto walk_child = [&](std::size_t i) {
            (void)handoff.load(std::memory_order_acquire);
            struct Done {
                std::atomic<std::size_t>& counter;
                ~Done() { counter.fetch_add(1, std::memory_order_acq_rel); }
            } done{handoff};
            const Child& child = children[i];
            ChildOutcome& outcome = outcomes[i];
            auto child_path = [&] { return ov_base::paths::join(anchor->path, child.relative_path); };
            auto opened = openat(descriptor, child.name);
            if (!opened) {
                shared.skipped.fetch_add(1, std::memory_order_relaxed);
                shared.emit(skipped_event(child_path(), opened.error().text()));
                outcome.kind = ChildOutcome::Skipped;
                return;
            }
            auto opened_identity = identity_fd(opened->get());
            if (!opened_identity) {
                outcome.kind = ChildOutcome::Failed;
                outcome.error = opened_identity.error();
                return;
            }
            if (*opened_identity != child.identity) {
                shared.skipped.fetch_add(1, std::memory_order_relaxed);
                shared.emit(skipped_event(child_path(), kDirectoryReplacedReason));
                outcome.kind = ChildOutcome::Skipped;
                return;
            }
            // Kept open for the candidates found in it while the process has
            // descriptors to spare; past that they go back through the anchor.
            std::shared_ptr<const UniqueFd> keep;
            if (held_folders.fetch_add(1, std::memory_order_relaxed) < held_folder_budget()) {
                auto owned = std::make_shared<HeldFolder>(std::move(*opened));
                keep = std::shared_ptr<const UniqueFd>(owned, &owned->descriptor);
            } else {
                held_folders.fetch_sub(1, std::memory_order_relaxed);
            }
            const int folder_fd = keep ? keep->get() : opened->get();
            auto walked = walk(shared, anchor, folder_fd, child.relative_path, chain, keep);
            if (!walked) {
                outcome.kind = ChildOutcome::Failed;
                outcome.error = walked.error();
            } else if (!*walked) {
                outcome.kind = ChildOutcome::Partial;
            } else {
                outcome.kind = ChildOutcome::Complete;
                outcome.entry = SnapshotEntry{child.name, child.identity, std::move(**walked)};
            }
        };

        if (shared.parallel && children.size() >= 2) {
            // Each task takes the next subfolder from a shared counter rather
            // than from its range: whichever thread is free walks the next one.
            struct Job {
                std::atomic<std::size_t> next{0};
                std::size_t count;
                decltype(walk_child)* walk_one;
                std::atomic<std::size_t>* handoff;
            } job{{}, children.size(), &walk_child, &handoff};
            handoff.store(0, std::memory_order_release);
            const detail::PoolBody body{[](void* raw) {
                                            auto& j = *static_cast<Job*>(raw);
                                            (void)j.handoff->load(std::memory_order_acquire);
                                            for (std::size_t i;
                                                 (i = j.next.fetch_add(1, std::memory_order_acq_rel)) < j.count;)
                                                (*j.walk_one)(i);
                                            j.handoff->fetch_add(1, std::memory_order_acq_rel);
                                        },
                                        &job};
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, children.size(), 1), body, tbb::simple_partitioner{});
        } else {
            for (std::size_t i = 0; i < children.size(); ++i) {
                walk_child(i);
                if (outcomes[i].kind == ChildOutcome::Failed) break;
            }
        }
        (void)handoff.load(std::memory_order_acquire);
        children.clear();

        for (auto& outcome : outcomes) {
            switch (outcome.kind) {
                case ChildOutcome::Failed: return std::unexpected(std::move(*outcome.error));
                case ChildOutcome::Complete: entries.push_back(std::move(*outcome.entry)); break;
                case ChildOutcome::Partial: clean = false; break;
                case ChildOutcome::Skipped: ++local_skips; break;
            }
        }
    }

    if (cancellation.is_cancelled()) return Nothing{};
    auto closing = identity_fd(descriptor);
    if (!closing) return std::unexpected(closing.error());
    if (*closing != self) {
        out.skip(folder_path, kDirectoryChangedReason);
        return Nothing{};
    }
    if (local_skips != 0 || !clean) return Nothing{};
    auto snapshot = folder_snapshot(self, entries);
    if (!snapshot) return std::unexpected(snapshot.error());
    out.push(EventData{EventData::Snapshot{folder_path, *snapshot, parents}});
    return Nothing{std::move(*snapshot)};
}

Result<WalkResult> walk_roots(const ScanRequest& request, const Cancellation& cancellation, std::size_t threads,
                              EventSender sender, WalkLimits limits) {
    return walk_roots(request, cancellation, threads, std::move(sender), WalkOptions{limits, false, nullptr});
}

Result<WalkResult> walk_roots(const ScanRequest& request, const Cancellation& cancellation, std::size_t threads,
                              EventSender sender, const WalkOptions& options) {
    const WalkLimits limits = options.limits;
    const int concurrency =
        threads == 0 ? tbb::task_arena::automatic : static_cast<int>(std::min<std::size_t>(threads, 1024));
    detail::prepare_blake3();
    tbb::global_control stack(tbb::global_control::thread_stack_size, kWalkStackBytes);
    // An arena wider than the process's worker limit gets no more workers and
    // a warning on standard error, which a worker must keep for its summary
    // line; the pool is allowed its full width instead. Never lowered, since
    // the smallest active limit wins for every arena of the process.
    std::optional<tbb::global_control> width;
    const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    if (concurrency > 0 && static_cast<std::size_t>(concurrency) > allowed)
        width.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(concurrency));
    tbb::task_arena arena(concurrency);
    try {
        arena.initialize();
    } catch (const std::exception& e) {
        return std::unexpected(
            Error::make(ErrorKind::Other, std::string("Could not start the walk pool: ") + e.what()));
    }
    WalkThreadNames names(arena);

    WalkShared shared(request, cancellation, arena.max_concurrency() > 1, std::move(sender), limits);
    shared.prepare_lanes(static_cast<std::size_t>(arena.max_concurrency()));
    shared.lines = options.lines;
    std::optional<Error> failure;
    arena.execute([&] {
        for (const auto& root : request.roots) {
            if (cancellation.is_cancelled()) break;
            if (excluded(root)) {
                shared.skipped.fetch_add(1, std::memory_order_relaxed);
                shared.emit(skipped_event(root, kExcludedReason));
                continue;
            }
            auto opened = open_absolute_with_parents(root);
            if (!opened) {
                shared.skipped.fetch_add(1, std::memory_order_relaxed);
                shared.emit(skipped_event(root, opened.error().text()));
                continue;
            }
            auto identity = identity_fd(opened->descriptor.get());
            if (!identity) {
                failure = identity.error();
                return;
            }
            auto anchor = std::make_shared<Anchor>();
            anchor->path = root;
            anchor->device = identity->device;
            anchor->descriptor = std::move(opened->descriptor);
            const std::shared_ptr<const UniqueFd> held(anchor, &anchor->descriptor);
            auto walked = walk(shared, anchor, anchor->descriptor.get(), "", ParentChain(opened->parents), held);
            if (!walked) {
                failure = walked.error();
                return;
            }
        }
    });
    if (failure) return std::unexpected(std::move(*failure));

    WalkResult result;
    result.candidates = shared.take_candidates(options.drop_single_sizes);
    result.summary.files = shared.files.load();
    result.summary.directories = shared.directories.load();
    result.summary.skipped = shared.skipped.load();
    result.summary.metadata_bytes = shared.metadata_bytes.load();
    result.summary.coverage_complete = result.summary.skipped == 0;
    return result;
}

}  // namespace ov_scan
