#pragma once
// Content digests of duplicate candidates: a partial BLAKE3 digest of the
// first and last 64 KiB, a full digest of the whole file, both refused when
// the file is not exactly the one recorded; bounded parallel hashing with
// digest-cache reuse; and the re-hash of a duplicate group before cleanup.

#include <ov_scan/error.hpp>
#include <ov_scan/identity.hpp>
#include <ov_scan/records.hpp>
#include <ov_scan/walk.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov_scan {

inline constexpr std::size_t kPartialRegion = 65536;
inline constexpr std::size_t kFullReadBuffer = 1u << 20;
inline constexpr std::size_t kMostHashThreads = 32;
inline constexpr std::size_t kMostQueuedIndices = 256;

enum class HashMode { Partial, Full };

// Shared by every hashing thread; relaxed atomic adds.
struct HashCounters {
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> partial_hashes{0};
    std::atomic<std::uint64_t> full_hashes{0};
    std::atomic<std::uint64_t> cache_hits{0};
    std::atomic<std::uint64_t> partial_cache_hits{0};
};

struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept;
};

// Recorded identity (all ten fields) to the digests known for it.
using DigestCache = std::unordered_map<FileIdentity, DigestCacheEntry, IdentityHash>;

using HashResult = std::expected<std::string, Error>;

// Exactly 64 hexadecimal digits, either case.
bool valid_digest(std::string_view text) noexcept;

// The relative path with "." components dropped; refuses an empty path, a
// root, a leading "." and any "..".
Result<std::string> candidate_relative(std::string_view relative_path);

// The candidate's current identity below its anchor, no link followed anywhere.
Result<FileIdentity> candidate_identity(const Candidate& candidate);

// Reads exactly `length` bytes, adding each read's count to `bytes_read`.
Result<void> read_exact_counted(int file, std::byte* buffer, std::size_t length,
                                std::atomic<std::uint64_t>& bytes_read);

HashResult hash_candidate(const Candidate& candidate, HashMode mode, const Cancellation& cancellation,
                          HashCounters& counters);

// One result per candidate, in their order. The only error of the call
// itself is a hashing thread that could not be started.
Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache);

// Hashing threads that live for a whole scan: every pass hands its
// candidates to the same threads instead of starting its own. Work is
// queued: a pass submitted while another runs is served once the earlier
// one has handed out all its indices.
class HashPool {
public:
    HashPool();
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // body(i, buffer) runs once for every index; `buffer` is the thread's
    // own, kFullReadBuffer bytes.
    using Body = std::function<void(std::size_t, std::byte*)>;
    using InOrder = std::function<void(std::size_t)>;
    class Job;

    // Queues body(i) for every i below n, handed out in `order` when it is
    // given (a permutation), in index order otherwise, with at least
    // min(width, n) threads serving the queue. The only error is a thread
    // that could not be started; then nothing was queued.
    Result<std::shared_ptr<Job>> submit(std::size_t n, std::size_t width, Body body,
                                        std::vector<std::size_t> order = {});
    // On the calling thread: in_order(i) for i = 0, 1, 2 ... as soon as
    // body(i) has returned (when given), then waits until every body call
    // has returned. A failure of in_order goes on after that.
    void finish(Job& job, const InOrder& in_order = {});
    // submit and finish in one.
    Result<void> run(std::size_t n, std::size_t width, const Body& body, const InOrder& in_order = {},
                     std::span<const std::size_t> order = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs on the hashing thread as soon as candidate i has its result.
using HashResultHook = std::function<void(std::size_t, const HashResult&)>;
// Runs on the calling thread for every candidate in order, as soon as its
// result is there: the caller handles early results while later ones are
// still being hashed. The results it takes may be moved from.
using HashResultTaker = std::function<void(std::size_t, HashResult&)>;

// One pass of parallel_hash started on a pool and finished later, so that a
// scan can queue its next pass while it still handles this one. Its counters
// are its own until the caller adds them where they count.
class HashPass {
public:
    static Result<std::unique_ptr<HashPass>> start(std::vector<const Candidate*> candidates, HashMode mode,
                                                   const ScanRequest& request, const Cancellation& cancellation,
                                                   const DigestCache& cache, HashPool& pool,
                                                   HashResultHook on_result = {});
    // Waits until the pool is done with the pass.
    ~HashPass();
    HashPass(const HashPass&) = delete;
    HashPass& operator=(const HashPass&) = delete;

    // Hands each result to `take` in order as it comes, then answers them all.
    std::vector<HashResult> finish(const HashResultTaker& take = {});
    const HashCounters& counters() const noexcept { return counters_; }
    const std::vector<const Candidate*>& candidates() const noexcept { return candidates_; }

private:
    HashPass() = default;
    std::vector<const Candidate*> candidates_;
    std::vector<std::optional<HashResult>> slots_;
    HashCounters counters_;
    HashResultHook on_result_;
    HashPool* pool_ = nullptr;
    std::shared_ptr<HashPool::Job> job_;
    bool finished_ = false;
};

// Adds every counter of `from` to `to`.
void add_counters(HashCounters& to, const HashCounters& from) noexcept;

// parallel_hash over candidates held elsewhere, on a pool kept for the scan.
Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate* const> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache, HashPool& pool,
                                              const HashResultHook& on_result = {}, const HashResultTaker& take = {});

// Re-hashes every member in full and proves they are still identical,
// distinct copies with `keeper` among them; answers the common digest.
Result<std::string> revalidate_duplicate_group(std::span<const ScanFile> members, std::string_view keeper,
                                               const Cancellation& cancellation);

}  // namespace ov_scan
