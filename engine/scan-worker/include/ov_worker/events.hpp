#pragma once
// The scan's event lines on standard output: one compact JSON object per
// line and per write(2), and what happens when a line cannot be written.

#include <ov_scan/lines.hpp>
#include <ov_scan/records.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov_worker {

inline constexpr std::string_view kUnsupportedEncoding = "A filename has unsupported text encoding";

struct IdentityHash {
    std::size_t operator()(const ov_scan::FileIdentity& id) const noexcept;
};
using DigestMap = std::unordered_map<ov_scan::FileIdentity, ov_scan::DigestCacheEntry, IdentityHash>;

// The folder that lists the first name of `path` that is not valid UTF-8.
std::string containing_folder(std::string_view path);

// Writer state for one scan. The caller holds the standard-output lock for
// as long as the sink writes.
class EventSink : public ov_scan::LineSink {
public:
    EventSink(int fd, bool benchmark, const std::vector<ov_scan::DigestCacheEntry>& digest_cache,
              ov_scan::Cancellation cancellation, std::string_view job_id = {});

    // The scan's callback: writes the event as one line or, once the output
    // has failed, drops it.
    void write_event(const ov_scan::ScanEvent& event);

    // Lines encoded on the scan's threads: everything after the envelope,
    // which write() puts in front with the time it goes out.
    bool encode(ov_scan::EventData& event, ov_scan::EncodedLines& out) const override;
    void write(ov_scan::EncodedLines& lines, const ov_scan::ScanClock& clock) override;

    bool closed() const noexcept { return closed_; }
    // The digest-cache records gathered in benchmark mode.
    const DigestMap& collected() const noexcept { return output_; }
    // The summary as the stream reported it: entries whose names could not be
    // written count as skipped.
    ov_scan::ScanSummary reported(ov_scan::ScanSummary summary) const noexcept;

private:
    void gather(const ov_scan::EventData& event);
    // Replaces an event that holds text which is not UTF-8 by what can be
    // written; false when nothing of it is left to write.
    bool make_writable(ov_scan::ScanEvent& event, std::vector<ov_scan::ScanEvent>& skipped);
    void emit(const ov_scan::ScanEvent& event);

    int fd_;
    bool closed_ = false;
    bool benchmark_;
    DigestMap input_;
    DigestMap output_;
    ov_scan::Cancellation cancellation_;
    std::uint64_t unwritable_entries_ = 0;
    std::uint64_t dropped_groups_ = 0;
    ov_json::Writer writer_;  // reused: one line's text at a time
    // `{"protocolVersion":1,"jobId":...,"elapsedMs":`, when it encodes.
    std::optional<std::string> prefix_;
    std::string line_;  // reused: one encoded line at a time
};

}  // namespace ov_worker
