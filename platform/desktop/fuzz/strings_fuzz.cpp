// Any bytes as a strings table: nothing may crash, and what parses is
// valid UTF-8 and parses again the same once written back out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "ov_base/utf8.hpp"
#include "platform/desktop/strings.hpp"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto table = platform::desktop::parse_strings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!table) return 0;
    std::string written;
    for (const auto& [key, value] : *table) {
        FUZZ_CHECK(ov_base::valid_utf8(key) && ov_base::valid_utf8(value), "utf-8");
        written += quoted(key) + " = " + quoted(value) + ";\n";
    }
    FUZZ_CHECK(platform::desktop::parse_strings(written) == table, "round trip");
    return 0;
}
