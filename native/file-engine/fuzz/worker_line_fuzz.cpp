// The parent's intake of a read worker's output on any bytes, line by line
// as the pipe delivers them, up to the first line that ends the run.
// Invariants: nothing escapes or crashes; every object line reaches the
// handler once and unchanged; only access answers and final checkpoints are
// kept; an array carries nothing; an "error" line ends the run with its own
// message; the request reader never points outside what it was given.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_json/value.hpp"
#include "worker_protocol.hpp"

namespace wp = ov_native::worker_protocol;

namespace {

constexpr std::size_t kLimit = 1 << 20;

void check_request(const nlohmann::json& value) {
    const auto request = wp::read_request(value);
    if (!request) return;
    FUZZ_CHECK(request->value == &value, "request copied");
    FUZZ_CHECK(request->home != nullptr && *request->home == value["home"], "home");
    FUZZ_CHECK(request->path != nullptr && *request->path == value["location"]["path"], "path");
    FUZZ_CHECK(request->kind != nullptr && *request->kind == value["location"]["kind"], "kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<nlohmann::json> kept;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        if (feed == std::string_view::npos) break;  // an unfinished line waits for more
        const std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed + 1);

        auto parsed = ov_json::parse_value(line, {.max_bytes = kLimit});
        const std::size_t kept_before = kept.size();
        int received = 0;
        auto taken = wp::take_line(line, kLimit, kept, [&](const nlohmann::json& object) -> ov_native::Result<void> {
            ++received;
            FUZZ_CHECK(parsed && object == *parsed, std::string(line));
            return {};
        });
        if (!parsed || (!parsed->is_object() && !parsed->is_array())) {
            FUZZ_CHECK(!taken, "a line that is no object or array was taken");
            return 0;
        }
        if (parsed->is_array()) {
            FUZZ_CHECK(taken && received == 0 && kept.size() == kept_before, "an array carried something");
            continue;
        }
        check_request(*parsed);
        const auto type = wp::read_type(*parsed);
        if (type == wp::LineType::error) {
            FUZZ_CHECK(!taken && received == 0, "an error line did not end the run");
            const std::string* message = wp::text_member(*parsed, "message");
            FUZZ_CHECK(taken.error().description() == (message ? *message : std::string("Location is unavailable")),
                       taken.error().description());
            return 0;
        }
        FUZZ_CHECK(taken && received == 1, std::string(line));
        const auto final = parsed->find("final");
        const bool keep = type == wp::LineType::access ||
                          (type == wp::LineType::checkpoint && final != parsed->end() && *final == true);
        FUZZ_CHECK(kept.size() == kept_before + (keep ? 1 : 0), std::string(line));
        if (keep) FUZZ_CHECK(kept.back() == *parsed, "kept line changed");
        FUZZ_CHECK(wp::has_final_checkpoint(kept) ==
                       std::any_of(kept.begin(), kept.end(),
                                   [](const nlohmann::json& k) { return wp::read_type(k) == wp::LineType::checkpoint; }),
                   "final checkpoint");
    }
    return 0;
}
