// The worker's request intake on any bytes: the first line as standard input
// gives it, and the whole text as a request file. Invariants: nothing escapes
// or crashes; no accepted request holds a raw NUL byte; the line read from a
// pipe is parsed as the same bytes read whole would be; an accepted request
// dumps to a text that is accepted again as the same value; a request that
// decodes writes a record that reads back to the same request (write, read,
// write: equal texts).
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_json/tree.hpp"
#include "ov_worker/intake.hpp"

namespace {

// A pipe holds 64 KiB without a reader; longer inputs skip the line path.
constexpr std::size_t kPipeBytes = 65536;

void check_line(std::string_view bytes) {
    int fds[2];
    if (bytes.size() > kPipeBytes || ::pipe2(fds, O_CLOEXEC) != 0) return;
    const bool whole = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fds[1]);
    if (whole) {
        ov_worker::LineReader input(fds[0]);
        auto request = ov_worker::read_request_line(input);
        const std::size_t newline = bytes.find('\n');
        auto expected =
            ov_worker::parse_request_bytes(bytes.substr(0, newline == bytes.npos ? bytes.size() : newline + 1));
        FUZZ_CHECK(request.has_value() == expected.has_value(),
                   request ? expected.error().message : request.error().message);
        if (request) FUZZ_CHECK(*request == *expected, request->dump());
        if (newline != bytes.npos) (void)ov_worker::is_cancel_line(bytes.substr(newline + 1));
    }
    ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_line(bytes);

    auto request = ov_worker::parse_request_bytes(bytes);
    if (!request) return 0;
    FUZZ_CHECK(bytes.find('\0') == bytes.npos, "accepted a request with a raw NUL byte");
    auto text = ov_json::dump(*request);
    FUZZ_CHECK(text.has_value(), text.error());
    auto back = ov_worker::parse_request_bytes(*text);
    FUZZ_CHECK(back.has_value() && *back == *request, *text);

    auto decoded = ov_json::from_value<ov_scan::ScanRequest>(*request);
    if (!decoded) return 0;
    auto written = ov_json::write(*decoded);
    FUZZ_CHECK(written.has_value(), written.error());
    auto read = ov_json::read<ov_scan::ScanRequest>(*written);
    FUZZ_CHECK(read.has_value(), read.error() + "\n  text: " + *written);
    auto again = ov_json::write(*read);
    FUZZ_CHECK(again.has_value() && *again == *written, *written + "\n  then: " + (again ? *again : again.error()));
    return 0;
}
