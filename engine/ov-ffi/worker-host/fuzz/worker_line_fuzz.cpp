// The engine's intake of worker output on any bytes: the lines go through the
// line intake into batches, as the supervisor feeds them, and each line also
// through the typed event reader. Invariants: nothing escapes or crashes; no
// accepted line holds a raw NUL byte; a value handed on in a batch dumps to a
// text that parses back to it with repeated keys refused; an event the reader
// accepts writes a line that reads back to the same event (write, read,
// write: equal texts).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_json/value.hpp"
#include "ov_scan/records.hpp"

namespace {

void check_event(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto event = ov_scan::read_event(line);
    if (!event) return;
    FUZZ_CHECK(line.find('\0') == line.npos, "read an event from a line with a raw NUL byte");
    auto written = ov_scan::write_event(*event);
    FUZZ_CHECK(written.has_value(), written.error());
    auto back = ov_scan::read_event(*written);
    FUZZ_CHECK(back.has_value(), back.error() + "\n  line: " + *written);
    auto again = ov_scan::write_event(*back);
    FUZZ_CHECK(again.has_value() && *again == *written, *written + "\n  then: " + (again ? *again : again.error()));
}

void check_batch(const std::vector<nlohmann::json>& values) {
    const ov_json::Limits refuse{.repeated_keys = ov_json::RepeatedKeys::Refuse};
    for (const auto& v : values) {
        auto text = ov_json::dump(v);
        FUZZ_CHECK(text.has_value(), text.error());
        // A batched event may keep parts as text, so compare what is written.
        auto back = ov_json::parse_value(*text, refuse);
        FUZZ_CHECK(back.has_value(), *text);
        auto again = ov_json::dump(*back);
        FUZZ_CHECK(again.has_value() && *again == *text, *text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    namespace wp = ov_ffi::worker_process;
    wp::ObservationBatch batch;
    batch.sink = [](std::string_view, std::vector<nlohmann::json> values) -> ov_ffi::Outcome<> {
        check_batch(values);
        return {};
    };
    bool finished = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t newline = bytes.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
        const std::string_view line = bytes.substr(start, end - start);
        start = end;
        check_event(line);
        if (!wp::accept_line("J", line, batch, finished)) return 0;  // the run ends at its first refusal
        FUZZ_CHECK(line.find('\0') == line.npos, "accepted a line with a raw NUL byte");
    }
    (void)batch.flush("J");
    return 0;
}
