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

struct Envelope {
    const ScanRequest& request;
    const EventSink& sink;
    const Cancellation& cancellation;
    LineSink* lines;
    ScanClock clock;
    bool delivering = true;

    std::uint64_t elapsed_ms() const { return clock.elapsed_ms(); }

    void emit_lines(EncodedLines& encoded) {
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
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(raw));
                (*run)();
                return nullptr;
            },
            owned.get());
    ::pthread_attr_destroy(&attr);
    if (error != 0) return std::unexpected(std::strerror(error));
    owned.release();
    return thread;
}

EventData skipped(const Candidate& candidate, const Error& error) {
    return EventData{EventData::Skipped{candidate.path, error.text(), false}};
}

}  // namespace

std::size_t scan_threads(const ScanRequest& request) noexcept {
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
    bool abnormal = false;
    {
        auto [sender, receiver] = event_channel();
        std::expected<pthread_t, std::string> walker = std::unexpected(std::string());
        try {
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
    for (const auto& [size, list] : walk.candidates)
        if (list.size() >= 2) buckets.push_back(&list);

    HashCounters counters;
    HashPool pool;
    std::uint64_t skipped_count = walk.summary.skipped;
    bool coverage = walk.summary.coverage_complete;
    std::uint64_t groups = 0;
    const std::size_t threshold = 64 * threads;
    std::size_t next_bucket = 0;

    for (;;) {
        if (cancellation.is_cancelled()) break;
        std::vector<const Candidate*> batch;
        while (next_bucket < buckets.size() && batch.size() < threshold) {
            for (const auto& c : *buckets[next_bucket]) batch.push_back(&c);
            ++next_bucket;
        }

        // The digest-cache records are encoded by the hashing threads as
        // their digests come; a record that cannot be is sent as it is.
        std::vector<EncodedLines> encoded(out.lines ? batch.size() : 0);
        const HashResultHook encode_partial = [&](std::size_t i, const HashResult& result) {
            if (!result || cache.contains(batch[i]->identity)) return;
            EventData record{
                EventData::DigestCache{DigestCacheEntry{batch[i]->identity, *result, "", std::string(kDigestVersion)}}};
            try {
                (void)out.lines->encode(record, encoded[i]);
            } catch (...) {
                encoded[i].clear();
            }
        };
        // Each result is handled here as soon as it and those before it are
        // there, while the pool hashes the rest of the pass.
        std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> partial_groups;
        const HashResultTaker take_partial = [&](std::size_t i, HashResult& result) {
            const Candidate& candidate = *batch[i];
            if (!result) {
                out.emit(skipped(candidate, result.error()));
                ++skipped_count;
                coverage = false;
                return;
            }
            if (!cache.contains(candidate.identity)) {
                if (!encoded.empty() && !encoded[i].empty()) {
                    out.emit_lines(encoded[i]);
                } else {
                    out.emit(EventData{EventData::DigestCache{
                        DigestCacheEntry{candidate.identity, *result, "", std::string(kDigestVersion)}}});
                }
            }
            partial_groups[{candidate.identity.size, std::move(*result)}].push_back(i);
        };
        auto partial =
            parallel_hash(std::span<const Candidate* const>(batch), HashMode::Partial, request, cancellation, counters,
                          cache, pool, out.lines ? encode_partial : HashResultHook{}, take_partial);
        if (!partial) return std::unexpected(partial.error());

        std::vector<const Candidate*> full_list;
        std::vector<const std::string*> full_partials;
        for (const auto& [key, members] : partial_groups) {
            if (members.size() < 2) continue;
            for (std::size_t i : members) {
                full_list.push_back(batch[i]);
                full_partials.push_back(&key.second);
            }
        }

        encoded.assign(out.lines ? full_list.size() : 0, EncodedLines{});
        const HashResultHook encode_full = [&](std::size_t i, const HashResult& result) {
            if (!result) return;
            const auto cached = cache.find(full_list[i]->identity);
            if (cached != cache.end() && !cached->second.full_digest.empty()) return;
            EventData record{EventData::DigestCache{
                DigestCacheEntry{full_list[i]->identity, *full_partials[i], *result, std::string(kDigestVersion)}}};
            try {
                (void)out.lines->encode(record, encoded[i]);
            } catch (...) {
                encoded[i].clear();
            }
        };
        std::map<std::pair<std::uint64_t, std::string>, std::vector<ScanFile>> full_groups;
        const HashResultTaker take_full = [&](std::size_t i, HashResult& result) {
            const Candidate& candidate = *full_list[i];
            if (!result) {
                out.emit(skipped(candidate, result.error()));
                ++skipped_count;
                coverage = false;
                return;
            }
            const auto cached = cache.find(candidate.identity);
            if (cached == cache.end() || cached->second.full_digest.empty()) {
                if (!encoded.empty() && !encoded[i].empty()) {
                    out.emit_lines(encoded[i]);
                } else {
                    out.emit(EventData{EventData::DigestCache{DigestCacheEntry{candidate.identity, *full_partials[i],
                                                                               *result, std::string(kDigestVersion)}}});
                }
            }
            full_groups[{candidate.identity.size, std::move(*result)}].push_back(
                ScanFile{candidate.path, candidate.identity});
        };
        auto full = parallel_hash(std::span<const Candidate* const>(full_list), HashMode::Full, request, cancellation,
                                  counters, cache, pool, out.lines ? encode_full : HashResultHook{}, take_full);
        if (!full) return std::unexpected(full.error());

        for (auto& [key, members] : full_groups) {
            if (members.size() < 2) continue;
            std::stable_sort(members.begin(), members.end(),
                             [](const ScanFile& a, const ScanFile& b) { return path_less(a.path, b.path); });
            out.emit(EventData{EventData::DuplicateGroup{key.second, std::move(members), true}});
            ++groups;
        }
        out.emit(EventData{EventData::Progress{walk.summary.files, counters.bytes_read.load()}});
        if (next_bucket >= buckets.size()) break;
    }

    ScanSummary summary = walk.summary;
    summary.skipped = skipped_count;
    summary.bytes_read = counters.bytes_read.load();
    summary.partial_hashes = counters.partial_hashes.load();
    summary.full_hashes = counters.full_hashes.load();
    summary.cache_hits = counters.cache_hits.load();
    summary.partial_cache_hits = counters.partial_cache_hits.load();
    summary.duplicate_groups = groups;
    summary.elapsed_ms = out.elapsed_ms();
    summary.cancelled = cancellation.is_cancelled();
    summary.coverage_complete = !summary.cancelled && coverage;
    out.emit(EventData{EventData::Finished{summary}});
    return summary;
}

}  // namespace ov_scan
