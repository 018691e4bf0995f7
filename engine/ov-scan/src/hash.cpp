#include <ov_scan/hash.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/hex.hpp>
#include <ov_base/paths.hpp>
#include <platform/fs/fs.hpp>

#include "digest.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <condition_variable>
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

// The last name of a candidate held by its folder, as a C string inside the
// relative path; null when the candidate is reached from its anchor.
const char* held_name(const Candidate& candidate) noexcept {
    if (!candidate.folder) return nullptr;
    const std::string& rel = candidate.relative_path;
    const std::size_t slash = rel.rfind('/');
    const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const std::string_view view(name);
    if (view.empty() || view == "." || view == ".." || view.size() != rel.size() - (name - rel.c_str()))
        return nullptr;  // not a plain name (or a NUL inside): the anchor's way checks it
    return name;
}

Result<FileIdentity> held_identity(const Candidate& candidate, const char* name) {
    auto status = platform::fs::status_beneath(candidate.folder->get(), name);
    if (!status) return std::unexpected(Error::os(status.error().value));
    return identity_from_status(*status);
}

// The hashing of one candidate with buffers the caller owns, so that a
// hashing thread allocates them once.
HashResult hash_with(const Candidate& candidate, HashMode mode, const Cancellation& cancellation,
                     HashCounters& counters, std::byte* buffer, std::size_t buffer_size) {
    if (cancellation.is_cancelled()) return std::unexpected(cancelled());
    // A held folder pins every folder above the file: one name below it is
    // read and opened without following a link, with nothing to walk.
    const char* name = held_name(candidate);
    std::optional<std::string> relative;
    if (name == nullptr) {
        auto checked = candidate_relative(candidate.relative_path);
        if (!checked) return std::unexpected(checked.error());
        relative = std::move(*checked);
    }
    auto current = name ? held_identity(candidate, name) : candidate_identity(candidate);
    if (!current) return std::unexpected(current.error());
    if (*current != candidate.identity || current->dataless() || !ov_base::is_regular_file(current->mode))
        return std::unexpected(invalid_data("File identity changed or is dataless"));

    auto opened =
        name ? platform::fs::open_at(candidate.folder->get(), name, O_RDONLY | O_NONBLOCK)
             : platform::fs::open_no_follow(candidate.anchor->descriptor.get(), *relative, O_RDONLY | O_NONBLOCK);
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
        // Read-ahead advice pays only beyond what one buffer takes in.
        if (size > buffer_size) (void)::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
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
            // A read short of the one byte past the recorded size met the end
            // of the file there; growth since then shows in the status checks
            // below, so the read of nothing that would confirm it is spared.
            if (static_cast<std::uint64_t>(n) < wanted && done == size) break;
        }
        if (done != size) return std::unexpected(invalid_data("File changed during read"));
        counters.full_hashes.fetch_add(1, std::memory_order_relaxed);
    }

    auto after = platform::fs::status_fd(file);
    if (!after) return std::unexpected(Error::os(after.error().value));
    if (identity_from_status(*after) != *current) return std::unexpected(invalid_data("File changed during read"));
    auto through_anchor = name ? held_identity(candidate, name) : candidate_identity(candidate);
    if (!through_anchor) return std::unexpected(through_anchor.error());
    if (*through_anchor != *current) return std::unexpected(invalid_data("File changed during read"));
    return detail::finish_hex(hasher);
}

std::size_t buffer_size_for(HashMode mode) { return mode == HashMode::Partial ? kPartialRegion : kFullReadBuffer; }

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
    if (const char* name = held_name(candidate)) return held_identity(candidate, name);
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

struct HashPool::State {
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable done;
    std::vector<std::thread> threads;
    std::unique_ptr<std::byte[]> caller_buffer;
    std::uint64_t generation = 0;
    std::size_t helpers = 0;   // threads wanted for the current run
    std::size_t finished = 0;  // of those, the ones done with it
    bool stopping = false;
    const Body* body = nullptr;
    std::size_t count = 0;
    std::span<const std::size_t> order;
    std::atomic<std::size_t> next{0};
    // For a run taken in order: which indices are done, and whether the
    // calling thread waits for one.
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::atomic<bool> taker_waiting{false};
    std::condition_variable became_ready;

    void work(std::byte* buffer) {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            const std::size_t i = order.empty() ? k : order[k];
            (*body)(i, buffer);
            if (!ready) continue;
            ready[i].store(true, std::memory_order_seq_cst);
            if (taker_waiting.load(std::memory_order_seq_cst)) {
                std::lock_guard lock(mutex);
                became_ready.notify_one();
            }
        }
    }

    void wait_ready(std::size_t i) {
        if (ready[i].load(std::memory_order_acquire)) return;
        std::unique_lock lock(mutex);
        taker_waiting.store(true, std::memory_order_seq_cst);
        became_ready.wait(lock, [&] { return ready[i].load(std::memory_order_seq_cst); });
        taker_waiting.store(false, std::memory_order_relaxed);
    }

    void serve(std::size_t index) {
        std::unique_ptr<std::byte[]> buffer;
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            start.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            if (index >= helpers) continue;
            lock.unlock();
            if (!buffer) buffer = std::make_unique_for_overwrite<std::byte[]>(kFullReadBuffer);
            work(buffer.get());
            lock.lock();
            if (++finished == helpers) done.notify_one();
        }
    }
};

HashPool::HashPool() : state_(std::make_unique<State>()) {}

HashPool::~HashPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->start.notify_all();
    for (auto& t : state_->threads) t.join();
}

Result<void> HashPool::run(std::size_t n, std::size_t width, const Body& body, const InOrder& in_order,
                           std::span<const std::size_t> order) {
    if (n == 0) return {};
    State& s = *state_;
    const std::size_t wanted = std::min(std::max<std::size_t>(width, 1), n);
    const std::size_t helpers = in_order ? wanted : wanted - 1;
    try {
        if (!s.caller_buffer) s.caller_buffer = std::make_unique_for_overwrite<std::byte[]>(kFullReadBuffer);
        while (s.threads.size() < helpers) {
            const std::size_t index = s.threads.size();
            s.threads.emplace_back([&s, index] { s.serve(index); });
        }
    } catch (const std::exception& e) {
        return std::unexpected(
            Error::make(ErrorKind::Other, std::string("Could not start a hashing thread: ") + e.what()));
    }
    {
        std::lock_guard lock(s.mutex);
        s.body = &body;
        s.count = n;
        s.order = order.size() == n ? order : std::span<const std::size_t>();
        s.next.store(0, std::memory_order_relaxed);
        s.helpers = helpers;
        s.finished = 0;
        s.ready.reset();
        if (in_order) s.ready = std::make_unique<std::atomic<bool>[]>(n);
        ++s.generation;
    }
    if (helpers > 0) s.start.notify_all();
    // The threads use the caller's body until they are done with the run,
    // so a taker that fails lets them finish before its failure goes on.
    std::exception_ptr failure;
    if (in_order) {
        for (std::size_t i = 0; i < n && !failure; ++i) {
            s.wait_ready(i);
            try {
                in_order(i);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    } else {
        s.work(s.caller_buffer.get());
    }
    {
        std::unique_lock lock(s.mutex);
        s.done.wait(lock, [&] { return s.finished == s.helpers; });
        s.body = nullptr;
        s.order = {};
        s.ready.reset();
    }
    if (failure) std::rethrow_exception(failure);
    return {};
}

Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache) {
    std::vector<const Candidate*> list;
    list.reserve(candidates.size());
    for (const auto& c : candidates) list.push_back(&c);
    HashPool pool;
    return parallel_hash(std::span<const Candidate* const>(list), mode, request, cancellation, counters, cache, pool);
}

Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate* const> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache, HashPool& pool,
                                              const HashResultHook& on_result, const HashResultTaker& take) {
    std::vector<HashResult> results;
    if (candidates.empty()) return results;
    detail::prepare_blake3();
    const std::size_t threads =
        request.hash_concurrency == 0 ? 1 : std::min({request.hash_concurrency, candidates.size(), kMostHashThreads});
    const std::size_t buffer_size = buffer_size_for(mode);

    auto hash_one = [&](std::size_t i, std::byte* buffer) -> HashResult {
        if (cancellation.is_cancelled()) return std::unexpected(cancelled());
        const Candidate& candidate = *candidates[i];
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

    // Each slot is written by the one thread that took its index; the pool's
    // end of run orders those writes before the caller reads them.
    std::vector<std::optional<HashResult>> slots(candidates.size());
    const HashPool::Body body = [&](std::size_t i, std::byte* buffer) {
        try {
            slots[i] = hash_one(i, buffer);
        } catch (const std::exception& e) {
            slots[i] = std::unexpected(Error::make(ErrorKind::Other, e.what()));
        } catch (...) {
            slots[i] = std::unexpected(Error::make(ErrorKind::Other, "Hashing failed"));
        }
        if (on_result) on_result(i, *slots[i]);
    };
    // Candidates come in ascending size. With several threads the largest go
    // first, so that no thread is left with a big file while the others
    // wait at the end of the pass; one thread keeps the given order.
    // Taken in order, they are hashed in order too, except that with several
    // threads the files a full read takes longest over go first, so that
    // none of them is left for the end of the pass while the others wait.
    const std::size_t last = candidates.size() - 1;
    const HashPool::Body largest_first = [&](std::size_t i, std::byte* buffer) { body(last - i, buffer); };
    const HashPool::InOrder in_order = [&](std::size_t i) { take(i, *slots[i]); };
    std::vector<std::size_t> order;
    if (take && threads > 1 && mode == HashMode::Full) {
        for (std::size_t i = candidates.size(); i-- > 0;)
            if (candidates[i]->identity.size > kFullReadBuffer) order.push_back(i);
        if (!order.empty()) {
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return candidates[a]->identity.size > candidates[b]->identity.size;
            });
            for (std::size_t i = 0; i < candidates.size(); ++i)
                if (candidates[i]->identity.size <= kFullReadBuffer) order.push_back(i);
        }
    }
    auto ran = take ? pool.run(candidates.size(), threads, body, in_order, order)
                    : pool.run(candidates.size(), threads, threads > 1 ? largest_first : body);
    if (!ran) return std::unexpected(ran.error());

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
        const Candidate candidate{std::string(parts.back().name), member.path, member.identity, anchor, {}};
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
