#pragma once
// Reading the request: the first line of standard input or a whole file,
// each through the transport bound, and the cancel lines that may follow.

#include <ov_worker/error.hpp>

#include <ov_json/value.hpp>
#include <ov_scan/records.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov_worker {

inline constexpr std::size_t kTransportLimit = 33'554'432;  // 32 MiB
inline constexpr std::string_view kTransportExceeded = "Scan request exceeds transport budget";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// For a text that is decoded as a record once parsed (the request, a digest
// cache file): a repeated key refuses the text rather than losing a value.
inline constexpr ov_json::Limits kRecordLimits{
    .max_bytes = kTransportLimit, .max_nesting = ov_json::kMaxNesting, .repeated_keys = ov_json::RepeatedKeys::Refuse};

// Lines from one descriptor. Bytes read past a line stay buffered for the
// next call, so whoever reads after the request line sees them first.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    struct Line {
        std::string text;       // the line feed included when there was one
        bool overflow = false;  // `limit` bytes came without a line feed
    };

    // The next line of at most `limit` bytes, its line feed included; the
    // empty text at the end of input. Interrupted reads are resumed.
    std::expected<Line, Error> read_line(std::size_t limit);
    // Drops bytes up to and including the next line feed; false at the end.
    std::expected<bool, Error> skip_line();

private:
    std::expected<std::size_t, Error> fill(std::size_t most);

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// Opens the file for reading and reads at most one byte past the bound.
std::expected<std::string, Error> read_limited(const std::string& path);

// The request line of standard input, parsed.
std::expected<nlohmann::json, Error> read_request_line(LineReader& input);
// A request file's bytes, parsed as exactly one value.
std::expected<nlohmann::json, Error> parse_request_bytes(std::string_view bytes);

// The scan request of a parsed request, read from its canonical text; only
// that text is kept meanwhile, so the decoded digest cache never meets its
// parsed form.
std::expected<ov_scan::ScanRequest, Error> decode_request(nlohmann::json request);

// Whether one line (without its line feed) asks to cancel the job.
bool is_cancel_line(std::string_view line);

// Reads lines until one cancels (then raises the cancellation), until the end
// of input, a read error or a line that is not UTF-8.
void listen_for_cancel(std::shared_ptr<LineReader> input, ov_scan::Cancellation cancellation);

}  // namespace ov_worker
