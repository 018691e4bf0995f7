#include <ov_scan/hash.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/hex.hpp>
#include <ov_base/paths.hpp>
#include <platform/fs/fs.hpp>

#include "digest.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ov_scan {
namespace {

namespace paths = ov_base::paths;

Error invalid_data(const char* sentence) { return Error::make(ErrorKind::InvalidData, sentence); }
Error invalid_input(const char* sentence) { return Error::make(ErrorKind::InvalidInput, sentence); }
Error cancelled() { return Error::make(ErrorKind::Interrupted, "Cancelled"); }

// Reads up to `length` bytes, retrying an interrupted read.
ssize_t read_some(int file, std::byte* buffer, std::size_t length) {
    for (;;) {
        const ssize_t n = ::read(file, buffer, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The hashing of one candidate with buffers the caller owns, so that a
// hashing thread allocates them once.
HashResult hash_with(const Candidate& candidate, HashMode mode, const Cancellation& cancellation,
                     HashCounters& counters, std::byte* buffer, std::size_t buffer_size) {
    if (cancellation.is_cancelled()) return std::unexpected(cancelled());
    auto relative = candidate_relative(candidate.relative_path);
    if (!relative) return std::unexpected(relative.error());
    auto current = candidate_identity(candidate);
    if (!current) return std::unexpected(current.error());
    if (*current != candidate.identity || current->dataless() || !ov_base::is_regular_file(current->mode))
        return std::unexpected(invalid_data("File identity changed or is dataless"));

    auto opened = platform::fs::open_no_follow(candidate.anchor->descriptor.get(), *relative, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(Error::os(opened.error().value));
    const int file = opened->get();
    auto status = platform::fs::status_fd(file);
    if (!status) return std::unexpected(Error::os(status.error().value));
    if (identity_from_status(*status) != *current) return std::unexpected(invalid_data("File replaced before read"));

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const std::uint64_t size = current->size;
    if (mode == HashMode::Partial) {
        const std::size_t head = size < kPartialRegion ? static_cast<std::size_t>(size) : kPartialRegion;
        if (auto r = read_exact_counted(file, buffer, head, counters.bytes_read); !r) return std::unexpected(r.error());
        blake3_hasher_update(&hasher, buffer, head);
        if (size > kPartialRegion) {
            if (::lseek(file, static_cast<off_t>(size - kPartialRegion), SEEK_SET) < 0)
                return std::unexpected(Error::os(errno));
            if (cancellation.is_cancelled()) return std::unexpected(cancelled());
            if (auto r = read_exact_counted(file, buffer, kPartialRegion, counters.bytes_read); !r)
                return std::unexpected(r.error());
            blake3_hasher_update(&hasher, buffer, kPartialRegion);
        }
        counters.partial_hashes.fetch_add(1, std::memory_order_relaxed);
    } else {
        (void)::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
        // At most one byte past the recorded size: a file that keeps growing
        // is never read for ever, and one of another length has changed.
        std::uint64_t done = 0;
        for (;;) {
            if (cancellation.is_cancelled()) return std::unexpected(cancelled());
            const std::uint64_t wanted = std::min<std::uint64_t>(buffer_size, size - done + 1);
            const ssize_t n = read_some(file, buffer, static_cast<std::size_t>(wanted));
            if (n < 0) return std::unexpected(Error::os(errno));
            counters.bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (n == 0) break;
            done += static_cast<std::uint64_t>(n);
            if (done > size) return std::unexpected(invalid_data("File changed during read"));
            blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
        }
        if (done != size) return std::unexpected(invalid_data("File changed during read"));
        counters.full_hashes.fetch_add(1, std::memory_order_relaxed);
    }

    auto after = platform::fs::status_fd(file);
    if (!after) return std::unexpected(Error::os(after.error().value));
    if (identity_from_status(*after) != *current) return std::unexpected(invalid_data("File changed during read"));
    auto through_anchor = candidate_identity(candidate);
    if (!through_anchor) return std::unexpected(through_anchor.error());
    if (*through_anchor != *current) return std::unexpected(invalid_data("File changed during read"));
    return detail::finish_hex(hasher);
}

std::size_t buffer_size_for(HashMode mode) { return mode == HashMode::Partial ? kPartialRegion : kFullReadBuffer; }

// Indices handed from the feeding thread to the hashing threads; the feeder
// waits while it is full.
class IndexQueue {
public:
    explicit IndexQueue(std::size_t capacity) : capacity_(capacity) {}
    void push(std::size_t index) {
        {
            std::unique_lock lock(mutex_);
            not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
            queue_.push_back(index);
        }
        not_empty_.notify_one();
    }
    std::optional<std::size_t> pop() {
        std::optional<std::size_t> index;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return std::nullopt;
            index = queue_.front();
            queue_.pop_front();
        }
        not_full_.notify_one();
        return index;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<std::size_t> queue_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace

std::size_t IdentityHash::operator()(const FileIdentity& id) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
    mix(id.device);
    mix(id.inode);
    mix(id.mode);
    mix(id.links);
    mix(id.size);
    mix(static_cast<std::uint64_t>(id.modified));
    mix(static_cast<std::uint64_t>(id.nanos));
    mix(static_cast<std::uint64_t>(id.changed));
    mix(static_cast<std::uint64_t>(id.change_nanos));
    mix(id.flags);
    return static_cast<std::size_t>(h);
}

bool valid_digest(std::string_view text) noexcept { return ov_base::is_hex_digest(text); }

Result<std::string> candidate_relative(std::string_view relative_path) {
    if (relative_path.find('\0') != std::string_view::npos) return std::unexpected(invalid_input("NUL in path"));
    const auto parts = paths::components(relative_path);
    if (parts.empty()) return std::unexpected(invalid_input("Invalid relative path"));
    for (const auto& c : parts)
        if (c.kind != paths::ComponentKind::Normal) return std::unexpected(invalid_input("Invalid relative path"));
    return paths::join_names(parts);
}

Result<FileIdentity> candidate_identity(const Candidate& candidate) {
    auto relative = candidate_relative(candidate.relative_path);
    if (!relative) return std::unexpected(relative.error());
    auto status = platform::fs::status_beneath(candidate.anchor->descriptor.get(), *relative);
    if (!status) return std::unexpected(Error::os(status.error().value));
    return identity_from_status(*status);
}

Result<void> read_exact_counted(int file, std::byte* buffer, std::size_t length,
                                std::atomic<std::uint64_t>& bytes_read) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = read_some(file, buffer + done, length - done);
        if (n < 0) return std::unexpected(Error::os(errno));
        bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        if (n == 0) return std::unexpected(Error::make(ErrorKind::UnexpectedEof, "File shortened during read"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

HashResult hash_candidate(const Candidate& candidate, HashMode mode, const Cancellation& cancellation,
                          HashCounters& counters) {
    const std::size_t size = buffer_size_for(mode);
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(size);
    return hash_with(candidate, mode, cancellation, counters, buffer.get(), size);
}

Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache) {
    std::vector<HashResult> results;
    if (candidates.empty()) return results;
    detail::prepare_blake3();

    const std::size_t capacity = request.queue_capacity == 0 ? 1 : std::min(request.queue_capacity, kMostQueuedIndices);
    const std::size_t threads =
        request.hash_concurrency == 0 ? 1 : std::min({request.hash_concurrency, candidates.size(), kMostHashThreads});

    std::vector<std::optional<HashResult>> slots(candidates.size());
    IndexQueue queue(capacity);

    auto hash_one = [&](std::size_t i, std::byte* buffer, std::size_t buffer_size) -> HashResult {
        if (cancellation.is_cancelled()) return std::unexpected(cancelled());
        const Candidate& candidate = candidates[i];
        const auto cached = cache.empty() ? cache.end() : cache.find(candidate.identity);
        if (cached == cache.end()) return hash_with(candidate, mode, cancellation, counters, buffer, buffer_size);
        const DigestCacheEntry& entry = cached->second;
        if (mode == HashMode::Full && entry.full_digest.empty())
            return hash_with(candidate, mode, cancellation, counters, buffer, buffer_size);
        auto current = candidate_identity(candidate);
        if (!current) return std::unexpected(current.error());
        if (*current != candidate.identity || current->device != candidate.anchor->device || current->dataless() ||
            !ov_base::is_regular_file(current->mode))
            return std::unexpected(invalid_data("Cached file identity is stale"));
        if (mode == HashMode::Partial) {
            counters.partial_cache_hits.fetch_add(1, std::memory_order_relaxed);
            return entry.partial_digest;
        }
        counters.cache_hits.fetch_add(1, std::memory_order_relaxed);
        return entry.full_digest;
    };

    auto worker = [&] {
        const std::size_t buffer_size = buffer_size_for(mode);
        std::unique_ptr<std::byte[]> buffer;
        try {
            buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
        } catch (...) {}
        while (auto index = queue.pop()) {
            try {
                if (!buffer) throw std::bad_alloc();
                slots[*index] = hash_one(*index, buffer.get(), buffer_size);
            } catch (const std::exception& e) {
                slots[*index] = std::unexpected(Error::make(ErrorKind::Other, e.what()));
            }
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    std::optional<Error> start_failure;
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::exception& e) {
            start_failure = Error::make(ErrorKind::Other, std::string("Could not start a hashing thread: ") + e.what());
            break;
        }
    }
    if (!start_failure) {
        for (std::size_t i = 0; i < candidates.size(); ++i) queue.push(i);
    }
    queue.close();
    for (auto& t : pool) t.join();
    if (start_failure) return std::unexpected(std::move(*start_failure));

    results.reserve(slots.size());
    for (auto& slot : slots) results.push_back(slot ? std::move(*slot) : HashResult(std::unexpected(cancelled())));
    return results;
}

Result<std::string> revalidate_duplicate_group(std::span<const ScanFile> members, std::string_view keeper,
                                               const Cancellation& cancellation) {
    bool keeper_found = false;
    for (const auto& m : members) keeper_found = keeper_found || paths::equal(m.path, keeper);
    if (members.size() < 2 || !keeper_found) return std::unexpected(invalid_input("A surviving keeper is required"));

    // Every member is checked for links before any is read, so two links to
    // one file are named as such even when their recorded counts are stale.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& member : members) {
        if (member.identity.links > 1 || !seen.emplace(member.identity.device, member.identity.inode).second)
            return std::unexpected(invalid_data("Hard-linked copies are not reclaimable duplicates"));
    }
    std::optional<std::string> common;
    for (const auto& member : members) {
        const auto parts = paths::components(member.path);
        if (parts.size() < 2) return std::unexpected(invalid_input("Missing parent"));
        if (parts.back().kind != paths::ComponentKind::Normal) return std::unexpected(invalid_input("Missing name"));
        std::string parent;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i].kind == paths::ComponentKind::Root) {
                parent.assign(1, '/');
                continue;
            }
            if (!parent.empty() && parent.back() != '/') parent.push_back('/');
            parent.append(parts[i].name);
        }
        auto opened = open_absolute_with_parents(parent);
        if (!opened) return std::unexpected(opened.error());
        auto folder = identity_fd(opened->descriptor.get());
        if (!folder) return std::unexpected(folder.error());
        auto anchor = std::make_shared<Anchor>();
        anchor->path = parent;
        anchor->device = folder->device;
        anchor->descriptor = std::move(opened->descriptor);
        const Candidate candidate{std::string(parts.back().name), member.path, member.identity, anchor};
        HashCounters own;
        auto digest = hash_candidate(candidate, HashMode::Full, cancellation, own);
        if (!digest) return std::unexpected(digest.error());
        if (common && *common != *digest) return std::unexpected(invalid_data("Duplicate content changed"));
        common = std::move(*digest);
    }
    for (const auto& member : members) {
        auto now = read_identity(member.path);
        if (!now) return std::unexpected(now.error());
        if (*now != member.identity) return std::unexpected(invalid_data("Duplicate member changed during validation"));
    }
    return std::move(*common);
}

}  // namespace ov_scan
