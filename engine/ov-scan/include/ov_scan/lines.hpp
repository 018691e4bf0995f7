#pragma once
// Event lines encoded where the events are made. A sink that writes lines
// can encode each event on the walk or hashing thread that makes it, so the
// scan's own thread only stamps and writes finished lines, in event order.

#include <ov_scan/records.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

// Encoded events, one after another: each one's text is what follows its
// envelope (`,"type":...}`), without the line feed.
struct EncodedLines {
    std::string text;
    std::vector<std::size_t> ends;  // where each event's text ends in `text`
    // Events the encoder chose to hand on as they are, beside their lines.
    std::vector<EventData> kept;

    std::size_t size() const noexcept { return ends.size(); }
    bool empty() const noexcept { return ends.empty(); }
    std::string_view line(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
    void append(EncodedLines&& other);
    void clear() noexcept {
        text.clear();
        ends.clear();
        kept.clear();
    }
};

// The milliseconds of a scan, from the instant it began.
class ScanClock {
public:
    using Clock = std::chrono::steady_clock;
    explicit ScanClock(Clock::time_point start) : start_(start) {}
    std::uint64_t elapsed_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

private:
    Clock::time_point start_;
};

class LineSink {
public:
    virtual ~LineSink() = default;
    // On any thread, concurrently: appends the event to `out`. False when it
    // cannot be encoded here (`out` then unchanged); the event then reaches
    // the scan's sink as a ScanEvent, in its place in the order. `event` may
    // be moved from meanwhile but is as it was when the call returns.
    virtual bool encode(EventData& event, EncodedLines& out) const = 0;
    // On the scan's thread, one call at a time, in event order: writes the
    // lines, stamping each with the clock as it goes out.
    virtual void write(EncodedLines& lines, const ScanClock& clock) = 0;
};

}  // namespace ov_scan
