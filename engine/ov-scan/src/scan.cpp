/*
 * Runs a complete scan and reports it as a stream of events. A walk first collects metadata and
 * candidate files grouped by size, passing its events through a channel. Sizes with at least two
 * files are then hashed in batches: a partial pass over all of the batch, followed by a full pass
 * over those files whose size and partial digest agree. Files that also agree in their full digest
 * form a duplicate group. Cancellation is looked at between batches, and a summary of both phases
 * closes the stream.
 */
#include <ov_scan/scan.hpp>

#include <ov_scan/channel.hpp>
#include <ov_scan/hash.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>

namespace ov_scan {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps each payload with the job id and elapsed time and hands it to the sink. Once a delivery
// throws, delivering stays false and everything later is dropped silently, the final event
// included. It holds references, so the request, sink and cancellation must outlive it.
struct Envelope {
    const ScanRequest& request;
    const EventSink& sink;
    const Cancellation& cancellation;
    LineSink* lines;
    ScanClock clock;
    bool delivering = true;

    std::uint64_t elapsed_ms() const { return clock.elapsed_ms(); }

    void emit_lines(EncodedLines& encoded) {
        // The buffer is emptied on every path, so lines that could not be delivered are not kept
        // for a later call.
        if (!delivering || encoded.empty()) {
            encoded.clear();
            return;
        }
        try {
            lines->write(encoded, clock);
        } catch (...) {
            delivering = false;
            cancellation.cancel();
        }
        encoded.clear();
    }

    void emit(EventData data) {
        if (!delivering) return;
        ScanEvent event{1, request.job_id, elapsed_ms(), std::move(data)};
        try {
            sink(event);
        } catch (...) {
            // A sink that throws can deliver nothing more: wind down as cancelled.
            delivering = false;
            cancellation.cancel();
        }
    }
};

// Keeps only entries of the current digest version with a valid partial digest. An empty full
// digest is allowed, because records written after a partial pass carry none. Unusable entries are
// passed over without an error, and a later entry for the same identity replaces an earlier one.
DigestCache cache_of(const ScanRequest& request) {
    DigestCache cache;
    for (const auto& entry : request.digest_cache) {
        if (entry.digest_version != kDigestVersion || !valid_digest(entry.partial_digest)) continue;
        if (!entry.full_digest.empty() && !valid_digest(entry.full_digest)) continue;
        cache.insert_or_assign(entry.identity, entry);
    }
    return cache;
}

// Starts `body` on a thread with the walk's stack size (std::thread would
// give it the default, far less than a deep folder chain needs).
std::expected<pthread_t, std::string> start_walker(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    int error = ::pthread_attr_init(&attr);
    if (error != 0) return std::unexpected(std::strerror(error));
    pthread_t thread{};
    error = ::pthread_attr_setstacksize(&attr, kWalkStackBytes);
    if (error == 0)
        error = ::pthread_create(
            &thread, &attr,
            [](void* raw) -> void* {
                // The new thread takes ownership at once, so the body is freed when it ends, even
                // by an exception.
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(raw));
                (*run)();
                return nullptr;
            },
            owned.get());
    ::pthread_attr_destroy(&attr);
    if (error != 0) return std::unexpected(std::strerror(error));
    // Ownership moves to the thread only once it has been created; on failure owned still frees
    // the body. The thread may already have deleted it by now, which is harmless because release
    // does not touch the object.
    owned.release();
    return thread;
}

EventData skipped(const Candidate& candidate, const Error& error) {
    return EventData{EventData::Skipped{candidate.path, error.text(), false}};
}

}  // namespace

std::size_t scan_threads(const ScanRequest& request) noexcept {
    // A request for 0 gives 1 thread, 8 gives 8 and 100 gives 32.
    return request.hash_concurrency == 0 ? 1 : std::min<std::size_t>(request.hash_concurrency, 32);
}

std::expected<ScanSummary, Error> scan(const ScanRequest& request, const Cancellation& cancellation,
                                       const EventSink& sink, const ScanOptions& options) {
    if (request.protocol_version != 1)
        return std::unexpected(Error::make(ErrorKind::InvalidInput, "Unsupported scanner protocol"));
    if (request.digest_cache.size() > kMostCacheEntries || request.roots.size() > kMostRoots)
        return std::unexpected(Error::make(ErrorKind::InvalidInput, "Scan request exceeds metadata budget"));

    Envelope out{request, sink, cancellation, options.lines, ScanClock(Clock::now())};
    out.emit(EventData{EventData::Phase{"metadata"}});
    const std::size_t threads = scan_threads(request);

    // The metadata phase: the walk runs on its own thread; its events are
    // handed to the sink here, on the calling thread, as they arrive.
    std::optional<Result<WalkResult>> walked;
    // Like walked, this is written by the walker and read only after the join, which orders the
    // two without a lock.
    bool abnormal = false;
    {
        auto [sender, receiver] = event_channel(options.queued_event_bytes);
        std::expected<pthread_t, std::string> walker = std::unexpected(std::string());
        try {
            // The body refers to locals of this function, so once the thread runs, the function
            // must not leave this block before the join.
            walker = start_walker([&, sender = std::move(sender)]() mutable {
                try {
                    walked = walk_roots(request, cancellation, threads, std::move(sender),
                                        WalkOptions{options.limits, true, options.lines});
                } catch (...) {
                    abnormal = true;
                }
                sender = EventSender();  // released even when the walk failed
            });
        } catch (const std::exception& e) {
            walker = std::unexpected(std::string(e.what()));
        }
        if (!walker)
            return std::unexpected(Error::make(ErrorKind::Other, "Could not start the folder walk: " + walker.error()));
        std::deque<ChannelItem> pending;
        // Runs until the channel reports its end, which is why the walker has to let go of its
        // sender even when the walk throws.
        while (receiver.receive_all(pending)) {
            while (!pending.empty()) {
                if (auto* event = std::get_if<EventData>(&pending.front()))
                    out.emit(std::move(*event));
                else
                    out.emit_lines(std::get<EncodedLines>(pending.front()));
                pending.pop_front();
            }
        }
        ::pthread_join(*walker, nullptr);
    }
    if (abnormal || !walked) return std::unexpected(Error::make(ErrorKind::Other, "Folder walk stopped unexpectedly"));
    if (!*walked) return std::unexpected(walked->error());
    WalkResult walk = std::move(**walked);

    // The duplicates phase.
    out.emit(EventData{EventData::Phase{"duplicates"}});
    const DigestCache cache = cache_of(request);
    std::vector<const std::vector<Candidate>*> buckets;
    // A file whose size no other candidate shares cannot have a duplicate, so it is never hashed.
    // The pointers refer into walk.candidates, which must stay unchanged until the last batch is
    // done.
    for (const auto& [size, list] : walk.candidates)
        if (list.size() >= 2) buckets.push_back(&list);

    HashCounters counters;
    HashPool pool;
    std::uint64_t skipped_count = walk.summary.skipped;
    bool coverage = walk.summary.coverage_complete;
    std::uint64_t groups = 0;
    const std::size_t threshold = 64 * threads;
    std::size_t next_bucket = 0;
    auto take_batch = [&] {
        std::vector<const Candidate*> batch;
        // The threshold is tested between buckets, never inside one: files of one size must share
        // a batch, since groups are formed per batch. With 4 threads it is 256, so 255 collected
        // candidates followed by a bucket of 1000 make a batch of 1255.
        while (next_bucket < buckets.size() && batch.size() < threshold) {
            for (const auto& c : *buckets[next_bucket]) batch.push_back(&c);
            ++next_bucket;
        }
        return batch;
    };

    // One pass with what its lines need: the digest-cache records are
    // encoded by the hashing threads as their digests come (a record that
    // cannot be is sent as it is), and the full pass knows each candidate's
    // partial digest.
    struct Stage {
        // The same index i refers to one candidate in list, partials and encoded.
        std::vector<const Candidate*> list;
        std::vector<const std::string*> partials;
        std::vector<EncodedLines> encoded;
        // Declared last so that it is destroyed first, while the lists above still exist.
        std::unique_ptr<HashPass> pass;
    };
    auto record_for = [&](const Stage& stage, std::size_t i, const std::string& digest) -> std::optional<EventData> {
        const Candidate& candidate = *stage.list[i];
        const auto cached = cache.find(candidate.identity);
        // Empty partials identify the partial pass. There, any cached entry already holds the
        // partial digest, so no new record is due.
        if (stage.partials.empty()) {
            if (cached != cache.end()) return std::nullopt;
            return EventData{
                EventData::DigestCache{DigestCacheEntry{candidate.identity, digest, "", std::string(kDigestVersion)}}};
        }
        // An entry cached with only a partial digest still gets a new record, now carrying both
        // digests.
        if (cached != cache.end() && !cached->second.full_digest.empty()) return std::nullopt;
        return EventData{EventData::DigestCache{
            DigestCacheEntry{candidate.identity, *stage.partials[i], digest, std::string(kDigestVersion)}}};
    };
    auto start = [&](std::unique_ptr<Stage> stage, HashMode mode) -> Result<std::unique_ptr<Stage>> {
        Stage& st = *stage;
        HashResultHook hook;
        if (out.lines) {
            // Sized before the pass starts, so hashing threads fill separate slots and the vector
            // never reallocates under them. The hook's pointer to the stage stays good when the
            // unique_ptr moves, because the stage itself does not.
            st.encoded.resize(st.list.size());
            hook = [&, stage = &st](std::size_t i, const HashResult& result) {
                if (!result) return;
                try {
                    if (auto record = record_for(*stage, i, *result))
                        (void)out.lines->encode(*record, stage->encoded[i]);
                } catch (...) {
                    stage->encoded[i].clear();
                }
            };
        }
        auto pass = HashPass::start(st.list, mode, request, cancellation, cache, pool, std::move(hook));
        if (!pass) return std::unexpected(pass.error());
        st.pass = std::move(*pass);
        return stage;
    };
    // Each result is handled as soon as it and those before it are there,
    // while the pool hashes the rest of the pass.
    auto emit_result = [&](Stage& stage, std::size_t i, const HashResult& result) -> bool {
        // A file that could not be hashed is reported, counted and kept out of the groups, and it
        // makes the coverage incomplete.
        if (!result) {
            out.emit(skipped(*stage.list[i], result.error()));
            ++skipped_count;
            coverage = false;
            return false;
        }
        // An empty slot means either that no record is due or that none was encoded; record_for
        // tells the two apart.
        if (!stage.encoded.empty() && !stage.encoded[i].empty()) {
            out.emit_lines(stage.encoded[i]);
        } else if (auto record = record_for(stage, i, *result)) {
            out.emit(std::move(*record));
        }
        return true;
    };
    auto partial_stage = [&]() -> Result<std::unique_ptr<Stage>> {
        auto stage = std::make_unique<Stage>();
        stage->list = take_batch();
        return start(std::move(stage), HashMode::Partial);
    };

    // With several threads the next batch's partial pass is queued while
    // this batch is still handled, so the pool never waits for the lines of
    // this one to go out. It counts only once its batch begins: a scan
    // cancelled before then drops it, counters and all.
    const bool ahead = threads > 1;
    std::unique_ptr<Stage> partial, next;
    for (;;) {
        if (cancellation.is_cancelled()) break;
        // A stage started ahead must be used before a new batch is taken, because its buckets are
        // already behind next_bucket.
        if (next) {
            partial = std::move(next);
        } else {
            auto started = partial_stage();
            if (!started) return std::unexpected(started.error());
            partial = std::move(*started);
        }
        // Taken before the next batch is fetched. Afterwards next_bucket may already be at the end
        // while that batch still waits in next, and the loop would stop without handling it. With
        // no buckets at all, one empty round runs and ends here.
        const bool last_batch = next_bucket >= buckets.size();
        if (ahead && !last_batch) {
            auto started = partial_stage();
            if (!started) return std::unexpected(started.error());
            next = std::move(*started);
        }

        // The size is part of the key because a batch mixes sizes, and a partial digest alone need
        // not tell such files apart.
        std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> partial_groups;
        (void)partial->pass->finish([&](std::size_t i, HashResult& result) {
            if (emit_result(*partial, i, result))
                partial_groups[{partial->list[i]->identity.size, std::move(*result)}].push_back(i);
        });
        add_counters(counters, partial->pass->counters());

        auto full = std::make_unique<Stage>();
        for (const auto& [key, members] : partial_groups) {
            // Of three files of one size with partial digests X, X and Y, only the first two go on
            // to the full pass.
            if (members.size() < 2) continue;
            for (std::size_t i : members) {
                full->list.push_back(partial->list[i]);
                // Map keys do not move, so these pointers hold as long as partial_groups lives;
                // full is declared after it and goes first.
                full->partials.push_back(&key.second);
            }
        }
        auto started = start(std::move(full), HashMode::Full);
        if (!started) return std::unexpected(started.error());
        full = std::move(*started);
        std::map<std::pair<std::uint64_t, std::string>, std::vector<ScanFile>> full_groups;
        (void)full->pass->finish([&](std::size_t i, HashResult& result) {
            if (!emit_result(*full, i, result)) return;
            const Candidate& candidate = *full->list[i];
            full_groups[{candidate.identity.size, std::move(*result)}].push_back(
                ScanFile{candidate.path, candidate.identity});
        });
        add_counters(counters, full->pass->counters());

        for (auto& [key, members] : full_groups) {
            if (members.size() < 2) continue;
            // Sorting by path makes the order within a group independent of the order in which the
            // candidates were listed.
            std::stable_sort(members.begin(), members.end(),
                             [](const ScanFile& a, const ScanFile& b) { return path_less(a.path, b.path); });
            out.emit(EventData{EventData::DuplicateGroup{key.second, std::move(members), true}});
            ++groups;
        }
        out.emit(EventData{EventData::Progress{walk.summary.files, counters.bytes_read.load()}});
        if (last_batch) break;
    }
    next.reset();  // a pass queued for a batch that never began

    ScanSummary summary = walk.summary;
    // Already includes the walk's own skips, as the count started from them.
    summary.skipped = skipped_count;
    summary.bytes_read = counters.bytes_read.load();
    summary.partial_hashes = counters.partial_hashes.load();
    summary.full_hashes = counters.full_hashes.load();
    summary.cache_hits = counters.cache_hits.load();
    summary.partial_cache_hits = counters.partial_cache_hits.load();
    summary.duplicate_groups = groups;
    summary.elapsed_ms = out.elapsed_ms();
    // Also true when a sink threw, since Envelope then cancels. The final event is dropped in that
    // case, but the caller still gets the summary.
    summary.cancelled = cancellation.is_cancelled();
    summary.coverage_complete = !summary.cancelled && coverage;
    out.emit(EventData{EventData::Finished{summary}});
    return summary;
}

}  // namespace ov_scan
