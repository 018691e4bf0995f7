/*
 * Hashes duplicate candidates with BLAKE3, in part or in full, and refuses a file whose identity
 * differs from the recorded one before, during or after the read. HashPool keeps threads that take
 * indices from queued jobs. HashPass puts one list of candidates on such a pool, answers from the
 * digest cache where it can, and gathers one result per candidate in the list's order. start()
 * must come before finish(), and the pool, cache and cancellation must outlive the pass. A
 * separate check reads a whole duplicate group again and returns the digest its members share.
 */
#include <ov_scan/hash.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/hex.hpp>
#include <ov_base/paths.hpp>
#include <platform/fs/fs.hpp>

#include "digest.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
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
    const auto n = platform::fs::read_some(file, std::span<char>(reinterpret_cast<char*>(buffer), length));
    if (n) return static_cast<ssize_t>(*n);
    // Put back into errno so that callers treat a failed read like a failed lseek, through
    // Error::os(errno).
    errno = n.error().value;
    return -1;
}

// The last name of a candidate held by its folder, as a C string inside the
// relative path; null when the candidate is reached from its anchor.
const char* held_name(const Candidate& candidate) noexcept {
    if (!candidate.folder) return nullptr;
    const std::string& rel = candidate.relative_path;
    const std::size_t slash = rel.rfind('/');
    // For "docs/a.txt" the slash is at 4 and the name starts at 5; its 5 characters equal 10 - 5,
    // so it is accepted. A NUL inside would make the C string shorter than that, and "docs/" would
    // give an empty name.
    const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const std::string_view view(name);
    if (view.empty() || view == "." || view == ".." || view.size() != rel.size() - (name - rel.c_str()))
        return nullptr;  // not a plain name (or a NUL inside): the anchor's way checks it
    return name;
}

// The result must come from the same folder and name that the open uses, or the comparisons in
// hash_with would concern two different lookups.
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
    // The file is looked up afresh, because it may have changed since the walk recorded it.
    auto current = name ? held_identity(candidate, name) : candidate_identity(candidate);
    if (!current) return std::unexpected(current.error());
    // Checked before the open, so a dataless file or one that is not regular is refused without
    // being opened.
    if (*current != candidate.identity || current->dataless() || !ov_base::is_regular_file(current->mode))
        return std::unexpected(invalid_data("File identity changed or is dataless"));

    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check above.
    auto opened =
        name ? platform::fs::open_at(candidate.folder->get(), name, O_RDONLY | O_NONBLOCK)
             : platform::fs::open_no_follow(candidate.anchor->descriptor.get(), *relative, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(Error::os(opened.error().value));
    const int file = opened->get();
    auto status = platform::fs::status_fd(file);
    if (!status) return std::unexpected(Error::os(status.error().value));
    // Compares the opened file itself with the one looked up by name, which catches a replacement
    // between the two calls.
    if (identity_from_status(*status) != *current) return std::unexpected(invalid_data("File replaced before read"));

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const std::uint64_t size = current->size;
    // Hashes the first and last kPartialRegion bytes. With a region of R bytes, a file of R or
    // less is hashed whole and once; one of 1.5 R is read from 0 to R and then from 0.5 R to its
    // end, so the middle half region enters the hash twice. The digest differs from a full one for
    // files longer than R, so the two kinds must not be compared.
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
        // Counts only partial reads that got through, while bytes_read also includes the bytes of
        // reads that failed later.
        counters.partial_hashes.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Read-ahead advice pays only beyond what one buffer takes in.
        if (size > buffer_size) (void)::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
        // At most one byte past the recorded size: a file that keeps growing
        // is never read for ever, and one of another length has changed.
        std::uint64_t done = 0;
        // With size 10 and a buffer of 4, the reads ask for 4, 4 and 3 bytes; the last returns 2,
        // which is short and reaches the size, so the loop ends. With a buffer of 5, both reads
        // are full, and a third asks for 1 byte and gets 0. An empty file asks for 1 byte and ends
        // at once.
        for (;;) {
            if (cancellation.is_cancelled()) return std::unexpected(cancelled());
            const std::uint64_t wanted = std::min<std::uint64_t>(buffer_size, size - done + 1);
            const ssize_t n = read_some(file, buffer, static_cast<std::size_t>(wanted));
            if (n < 0) return std::unexpected(Error::os(errno));
            counters.bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (n == 0) break;
            done += static_cast<std::uint64_t>(n);
            // `done` must not pass `size`, or the unsigned size - done + 1 of the next round would
            // be wrong.
            if (done > size) return std::unexpected(invalid_data("File changed during read"));
            blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
            // A read short of the one byte past the recorded size met the end
            // of the file there; growth since then shows in the status checks
            // below, so the read of nothing that would confirm it is spared.
            if (static_cast<std::uint64_t>(n) < wanted && done == size) break;
        }
        // Reached with fewer bytes when the file ended before its recorded size.
        if (done != size) return std::unexpected(invalid_data("File changed during read"));
        counters.full_hashes.fetch_add(1, std::memory_order_relaxed);
    }

    // The descriptor shows changes made to the file while it was read; the second lookup by name
    // shows that the name still leads to the same file. The digest is returned only when both
    // agree with the identity from before the read.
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

// Mixes the fields in a fixed order, each step depending on the ones before. A field mixed in here
// must also take part in the equality of identities, or equal keys could land in different buckets
// and a cached digest would not be found.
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

// Accepts plain names only, so an absolute path, one with ".." and an empty one are refused and
// the result stays below the anchor. The names are joined again, so callers must use the returned
// text and not their own.
Result<std::string> candidate_relative(std::string_view relative_path) {
    if (relative_path.find('\0') != std::string_view::npos) return std::unexpected(invalid_input("NUL in path"));
    const auto parts = paths::components(relative_path);
    if (parts.empty()) return std::unexpected(invalid_input("Invalid relative path"));
    for (const auto& c : parts)
        if (c.kind != paths::ComponentKind::Normal) return std::unexpected(invalid_input("Invalid relative path"));
    return paths::join_names(parts);
}

// Takes the same way to the file as hash_with: by its last name in the held folder when there is
// one, otherwise down the relative path from the anchor.
Result<FileIdentity> candidate_identity(const Candidate& candidate) {
    if (const char* name = held_name(candidate)) return held_identity(candidate, name);
    auto relative = candidate_relative(candidate.relative_path);
    if (!relative) return std::unexpected(relative.error());
    auto status = platform::fs::status_beneath(candidate.anchor->descriptor.get(), *relative);
    if (!status) return std::unexpected(Error::os(status.error().value));
    return identity_from_status(*status);
}

// Fills exactly `length` bytes, however the reads are split; a file that ends early is an error. A
// length of 0 succeeds without reading. Bytes are counted as they arrive, also when the call fails
// afterwards.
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

// For a single file outside a pool: the buffer is allocated for this call, at the size the mode
// needs.
HashResult hash_candidate(const Candidate& candidate, HashMode mode, const Cancellation& cancellation,
                          HashCounters& counters) {
    const std::size_t size = buffer_size_for(mode);
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(size);
    return hash_with(candidate, mode, cancellation, counters, buffer.get(), size);
}

// One submitted batch of indices. It is shared between the queue, the caller and the threads
// working on it, so it lives until the last of them lets go.
class HashPool::Job {
public:
    Job(std::size_t n, Body body, std::vector<std::size_t> order)
        : count(n), body(std::move(body)), order(std::move(order)), ready(std::make_unique<std::atomic<bool>[]>(n)) {}
    const std::size_t count;
    const Body body;
    // Position handed out to index worked on; empty means the two are the same.
    const std::vector<std::size_t> order;
    // May end above `count`, since each thread that finds nothing left has still added one.
    std::atomic<std::size_t> next{0};  // indices handed out
    std::atomic<std::size_t> done{0};  // body calls returned
    // Set by index, not by position in `order`, so that a taker can wait for index 0 first
    // whatever the order of work.
    std::unique_ptr<std::atomic<bool>[]> ready;
};

// What the pool's threads and the calling thread share. The mutex guards the queue and `stopping`;
// a job's own progress is kept in atomics.
struct HashPool::State {
    std::mutex mutex;
    std::condition_variable work;      // something was queued
    std::condition_variable progress;  // an index of a waited-for job is done
    std::vector<std::thread> threads;
    std::deque<std::shared_ptr<Job>> queue;
    std::atomic<bool> waiting{false};  // the calling thread waits on `progress`
    bool stopping = false;

    // The loop of one pool thread: take the job at the front, work through its indices together
    // with the other threads, then look for the next job.
    void serve() {
        // Allocated at the first job and kept for the thread's life, so later files and passes use
        // it again.
        std::unique_ptr<std::byte[]> buffer;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping goes before queued work, so jobs have to be finished before the pool is
                // destroyed.
                if (stopping) return;
                job = queue.front();
                // All indices are handed out, though some may still be in work on other threads.
                // Removing the job lets this thread go on to the one behind it.
                if (job->next.load(std::memory_order_relaxed) >= job->count) {
                    queue.pop_front();
                    continue;
                }
            }
            if (!buffer) buffer = std::make_unique_for_overwrite<std::byte[]>(kFullReadBuffer);
            // The job's indices are taken without the lock until none is left.
            for (std::size_t k; (k = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;) {
                // With the order 2, 0, 1, the first position taken works on index 2.
                const std::size_t i = job->order.empty() ? k : job->order[k];
                // The body must not throw, because an exception that leaves a thread's function
                // ends the process.
                job->body(i, buffer.get());
                // This store and the load of `waiting` below pair with wait_until(), which sets
                // `waiting` and then reads `ready`. Sequential consistency makes at least one side
                // see the other; with weaker orders both could miss, and the caller would sleep
                // on.
                job->ready[i].store(true, std::memory_order_seq_cst);
                const bool last = job->done.fetch_add(1, std::memory_order_seq_cst) + 1 == job->count;
                if (last || waiting.load(std::memory_order_seq_cst)) {
                    // Taking the mutex makes sure the waiter is either already asleep or has yet
                    // to test its condition, so the notification cannot fall between the two.
                    std::lock_guard lock(mutex);
                    progress.notify_all();
                }
            }
            // Several threads may run out of indices together; only the one that still finds this
            // job at the front removes it.
            std::lock_guard lock(mutex);
            if (!queue.empty() && queue.front() == job) queue.pop_front();
        }
    }

    // Tests without the lock first, so a caller that is behind the threads does not block. Meant
    // for one waiting thread at a time: a second one would have `waiting` cleared under it.
    template <class Done>
    void wait_until(Done done) {
        if (done()) return;
        std::unique_lock lock(mutex);
        waiting.store(true, std::memory_order_seq_cst);
        progress.wait(lock, done);
        // A thread that still sees the old value only sends a notification nobody needs, so no
        // stronger order is required.
        waiting.store(false, std::memory_order_relaxed);
    }
};

HashPool::HashPool() : state_(std::make_unique<State>()) {}

HashPool::~HashPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->work.notify_all();
    for (auto& t : state_->threads) t.join();
}

// Queues a job and returns without waiting for it; the caller passes it to finish(). The thread
// list is changed without the lock, so only one thread may submit at a time. An order whose length
// is not n is ignored.
Result<std::shared_ptr<HashPool::Job>> HashPool::submit(std::size_t n, std::size_t width, Body body,
                                                        std::vector<std::size_t> order) {
    State& s = *state_;
    auto job =
        std::make_shared<Job>(n, std::move(body), order.size() == n ? std::move(order) : std::vector<std::size_t>());
    // Never queued: finish() returns at once, since 0 of 0 calls are done.
    if (n == 0) return job;
    // A width of 0 becomes 1, and a width of 8 for 3 indices becomes 3. It sets how many threads
    // must exist, not a ceiling: threads started for an earlier, wider job help as well.
    const std::size_t wanted = std::min(std::max<std::size_t>(width, 1), n);
    try {
        while (s.threads.size() < wanted) s.threads.emplace_back([&s] { s.serve(); });
    } catch (const std::exception& e) {
        // Nothing has been queued yet, so the failed call leaves no work behind. Threads that did
        // start stay in the pool.
        return std::unexpected(
            Error::make(ErrorKind::Other, std::string("Could not start a hashing thread: ") + e.what()));
    }
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(job);
    }
    s.work.notify_all();
    return job;
}

void HashPool::finish(Job& job, const InOrder& in_order) {
    State& s = *state_;
    // The threads use the job's body until they are done with it, so a
    // taker that fails lets them finish before its failure goes on.
    std::exception_ptr failure;
    // The taker runs on the calling thread, for index 0, 1, 2 and so on, each as soon as it is
    // ready and while later ones are still in work.
    if (in_order) {
        for (std::size_t i = 0; i < job.count && !failure; ++i) {
            s.wait_until([&] { return job.ready[i].load(std::memory_order_seq_cst); });
            try {
                in_order(i);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // Waits for the body calls to return and not just for the `ready` flags, because the caller
    // may destroy what the body uses right after this.
    s.wait_until([&] { return job.done.load(std::memory_order_seq_cst) == job.count; });
    if (failure) std::rethrow_exception(failure);
}

Result<void> HashPool::run(std::size_t n, std::size_t width, const Body& body, const InOrder& in_order,
                           std::span<const std::size_t> order) {
    auto job = submit(n, width, body, std::vector<std::size_t>(order.begin(), order.end()));
    if (!job) return std::unexpected(job.error());
    finish(**job, in_order);
    return {};
}

// Adds one set of counters to another; each counter is loaded on its own, so `from` should no
// longer be changing.
void add_counters(HashCounters& to, const HashCounters& from) noexcept {
    auto add = [](std::atomic<std::uint64_t>& a, const std::atomic<std::uint64_t>& b) {
        a.fetch_add(b.load(std::memory_order_relaxed), std::memory_order_relaxed);
    };
    add(to.bytes_read, from.bytes_read);
    add(to.partial_hashes, from.partial_hashes);
    add(to.full_hashes, from.full_hashes);
    add(to.cache_hits, from.cache_hits);
    add(to.partial_cache_hits, from.partial_cache_hits);
}

// Uses a pool of its own, whose threads are started and joined within this call; callers with
// several passes save that by sharing a pool.
Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache) {
    std::vector<const Candidate*> list;
    list.reserve(candidates.size());
    for (const auto& c : candidates) list.push_back(&c);
    HashPool pool;
    return parallel_hash(std::span<const Candidate* const>(list), mode, request, cancellation, counters, cache, pool);
}

// Starts the hashing and returns while it runs. The threads refer to the pass by address, which is
// why it lives behind a unique_ptr and must not be copied or moved.
Result<std::unique_ptr<HashPass>> HashPass::start(std::vector<const Candidate*> candidates, HashMode mode,
                                                  const ScanRequest& request, const Cancellation& cancellation,
                                                  const DigestCache& cache, HashPool& pool, HashResultHook on_result) {
    std::unique_ptr<HashPass> pass(new HashPass());
    pass->candidates_ = std::move(candidates);
    // Sized before the job is submitted and not changed afterwards, so threads can write their own
    // slots without a lock.
    pass->slots_.resize(pass->candidates_.size());
    pass->on_result_ = std::move(on_result);
    pass->pool_ = &pool;
    const std::size_t n = pass->candidates_.size();
    if (n == 0) {
        pass->finished_ = true;
        return pass;
    }
    detail::prepare_blake3();
    // At least one thread, and no more than there are candidates: 8 asked for with 3 files gives
    // 3.
    const std::size_t threads =
        request.hash_concurrency == 0 ? 1 : std::min({request.hash_concurrency, n, kMostHashThreads});
    const std::size_t buffer_size = buffer_size_for(mode);
    HashPass& p = *pass;

    auto hash_one = [&p, mode, &cancellation, &cache, buffer_size](std::size_t i, std::byte* buffer) -> HashResult {
        if (cancellation.is_cancelled()) return std::unexpected(cancelled());
        const Candidate& candidate = *p.candidates_[i];
        HashCounters& counters = p.counters_;
        const auto cached = cache.empty() ? cache.end() : cache.find(candidate.identity);
        if (cached == cache.end()) return hash_with(candidate, mode, cancellation, counters, buffer, buffer_size);
        const DigestCacheEntry& entry = cached->second;
        // The entry may hold a partial digest only; a full pass then reads the file.
        if (mode == HashMode::Full && entry.full_digest.empty())
            return hash_with(candidate, mode, cancellation, counters, buffer, buffer_size);
        // A cached digest saves the reading, not the check: the file's present identity must still
        // equal the recorded one.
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
    // end of a job orders those writes before the caller reads them.
    HashPool::Body body = [&p, hash_one](std::size_t i, std::byte* buffer) {
        // A failure becomes the result of its own candidate, so the others go on and nothing is
        // thrown into the pool's thread.
        try {
            p.slots_[i] = hash_one(i, buffer);
        } catch (const std::exception& e) {
            p.slots_[i] = std::unexpected(Error::make(ErrorKind::Other, e.what()));
        } catch (...) {
            p.slots_[i] = std::unexpected(Error::make(ErrorKind::Other, "Hashing failed"));
        }
        // Runs on the pool's thread before the index is marked ready, so it comes before the taker
        // sees the same result. Calls for different indices may overlap.
        if (p.on_result_) p.on_result_(i, *p.slots_[i]);
    };

    // With several threads, the files a full read takes longest over go
    // first, so that none of them is left for the end of the pass while the
    // other threads wait; the rest follow in order, as the caller takes them.
    // One thread keeps the given order.
    std::vector<std::size_t> order;
    // With B for the buffer size and files of 1 byte, 3 B, B and 2 B, the order becomes 1, 3, 0,
    // 2: the two above B by falling size, then the rest as given. When no file is above B, the
    // order stays empty and the given one is used.
    if (threads > 1 && mode == HashMode::Full) {
        for (std::size_t i = 0; i < n; ++i)
            if (p.candidates_[i]->identity.size > kFullReadBuffer) order.push_back(i);
        if (!order.empty()) {
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return p.candidates_[a]->identity.size > p.candidates_[b]->identity.size;
            });
            for (std::size_t i = 0; i < n; ++i)
                if (p.candidates_[i]->identity.size <= kFullReadBuffer) order.push_back(i);
        }
    }
    auto job = pool.submit(n, threads, std::move(body), std::move(order));
    // The pass goes away without a job here, and its destructor then has nothing to wait for.
    if (!job) return std::unexpected(job.error());
    pass->job_ = std::move(*job);
    return pass;
}

// Waits for the job if finish() was not called, because the threads still write into this pass's
// slots.
HashPass::~HashPass() {
    if (finished_ || !job_) return;
    try {
        pool_->finish(*job_);
    } catch (...) {}
}

// Waits for the pass and moves the results out of their slots, so only the first call returns
// them. With a taker, each result is also shown in list order as it becomes ready.
std::vector<HashResult> HashPass::finish(const HashResultTaker& take) {
    if (!finished_) {
        // Set first, because a taker may throw; the pool has waited for the whole job by then, so
        // the destructor need not do it again.
        finished_ = true;
        const HashPool::InOrder in_order = [&](std::size_t i) { take(i, *slots_[i]); };
        pool_->finish(*job_, take ? in_order : HashPool::InOrder{});
    }
    std::vector<HashResult> results;
    results.reserve(slots_.size());
    for (auto& slot : slots_) results.push_back(slot ? std::move(*slot) : HashResult(std::unexpected(cancelled())));
    return results;
}

Result<std::vector<HashResult>> parallel_hash(std::span<const Candidate* const> candidates, HashMode mode,
                                              const ScanRequest& request, const Cancellation& cancellation,
                                              HashCounters& counters, const DigestCache& cache, HashPool& pool,
                                              const HashResultHook& on_result, const HashResultTaker& take) {
    auto pass = HashPass::start(std::vector<const Candidate*>(candidates.begin(), candidates.end()), mode, request,
                                cancellation, cache, pool, on_result);
    if (!pass) return std::unexpected(pass.error());
    auto results = (*pass)->finish(take);
    // The pass counts for itself, and its sums reach the caller's counters only after it has
    // ended.
    add_counters(counters, (*pass)->counters());
    return results;
}

// Confirms that a group still consists of separate, unchanged files with equal content that
// include the keeper, and returns their common digest. The first failure ends the check. Digests
// are computed afresh, without the cache.
Result<std::string> revalidate_duplicate_group(std::span<const ScanFile> members, std::string_view keeper,
                                               const Cancellation& cancellation) {
    bool keeper_found = false;
    for (const auto& m : members) keeper_found = keeper_found || paths::equal(m.path, keeper);
    if (members.size() < 2 || !keeper_found) return std::unexpected(invalid_input("A surviving keeper is required"));

    // Every member is checked for links before any is read, so two links to
    // one file are named as such even when their recorded counts are stale.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& member : members) {
        // A second path to the same device and inode shares its storage, so removing it would free
        // nothing.
        if (member.identity.links > 1 || !seen.emplace(member.identity.device, member.identity.inode).second)
            return std::unexpected(invalid_data("Hard-linked copies are not reclaimable duplicates"));
    }
    std::optional<std::string> common;
    for (const auto& member : members) {
        const auto parts = paths::components(member.path);
        if (parts.size() < 2) return std::unexpected(invalid_input("Missing parent"));
        if (parts.back().kind != paths::ComponentKind::Normal) return std::unexpected(invalid_input("Missing name"));
        std::string parent;
        // Rebuilds the parent without its last name: "/data/x/a.bin" grows as "/", "/data",
        // "/data/x". The test for a trailing slash avoids "//data", and "/a.bin" gives "/".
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
        // The folder is left empty, so the file is reached from the anchor, which is its own
        // parent here, by its last name.
        const Candidate candidate{std::string(parts.back().name), member.path, member.identity, anchor, {}};
        HashCounters own;
        auto digest = hash_candidate(candidate, HashMode::Full, cancellation, own);
        if (!digest) return std::unexpected(digest.error());
        if (common && *common != *digest) return std::unexpected(invalid_data("Duplicate content changed"));
        common = std::move(*digest);
    }
    // Looks at all members once more, since one hashed early could have changed while the later
    // ones were read.
    for (const auto& member : members) {
        auto now = read_identity(member.path);
        if (!now) return std::unexpected(now.error());
        if (*now != member.identity) return std::unexpected(invalid_data("Duplicate member changed during validation"));
    }
    // Holds a value here, because at least two members went through the loop above.
    return std::move(*common);
}

}  // namespace ov_scan
