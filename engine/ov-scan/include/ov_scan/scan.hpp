#pragma once
// One complete scan: validation, the walk of the roots on a thread of its
// own with its events passed on, then duplicate hashing in batches of whole
// size buckets, ending with the summary.

#include <ov_scan/error.hpp>
#include <ov_scan/lines.hpp>
#include <ov_scan/records.hpp>
#include <ov_scan/walk.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

namespace ov_scan {

inline constexpr std::size_t kMostRoots = 4096;
inline constexpr std::size_t kMostCacheEntries = 100'000;

// Receives every event of a scan in order, on the thread that called scan().
// A sink that cannot deliver raises the scan's cancellation itself.
using EventSink = std::function<void(const ScanEvent&)>;

inline constexpr std::size_t kQueuedEventBytes = 8u << 20;

struct ScanOptions {
    WalkLimits limits;
    // A sink that writes lines may take the walk's events and digest-cache
    // records encoded where they are made; every other event, and any it
    // cannot encode, still goes to the EventSink, each in its place.
    LineSink* lines = nullptr;
    // The walk's events waiting for the sink, in bytes (as the channel
    // counts them): past this the walk waits, so a slow reader of the
    // events holds back the walk instead of growing the queue.
    std::size_t queued_event_bytes = kQueuedEventBytes;
};

std::expected<ScanSummary, Error> scan(const ScanRequest& request, const Cancellation& cancellation,
                                       const EventSink& sink, const ScanOptions& options = {});

// Walk and hashing threads for a request: 1 for 0, at most 32.
std::size_t scan_threads(const ScanRequest& request) noexcept;

}  // namespace ov_scan
