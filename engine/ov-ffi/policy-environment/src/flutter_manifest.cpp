// A line scanner for the one shape of "pubspec.yaml" that matters: a
// dependency section holding a "flutter:" entry whose child is
// "sdk: flutter". Not a YAML parser; anything unusual answers false.

#include <cstdint>

#include "ov_base/utf8.hpp"
#include "ov_ffi/policy_environment.hpp"

namespace ov_ffi::policy_environment {

namespace {

// The code points with Unicode's White_Space property, so a no-break space is trimmed as well.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        char32_t c;
        const std::size_t n = ov_base::decode_utf8(s, 0, c);
        if (!white_space(c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Find the start of the last character.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        char32_t c;
        const std::size_t n = ov_base::decode_utf8(s, start, c);
        // The decoded character must reach exactly to the end of the text; if not, the trailing
        // bytes stay and trimming stops.
        if (start + n != s.size() || !white_space(c)) break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace

// Follows three levels by indent: the section at column 0, its entries, and the children of
// "flutter:". For "dependencies:", then "flutter:" indented by 2, then "sdk: flutter" indented by
// 4, section_child becomes 2, flutter_child becomes 4, and the third line answers true.
bool flutter_manifest(std::string_view text) {
    bool in_section = false;
    constexpr std::size_t kUnset = std::string_view::npos;
    std::size_t section_child = kUnset;
    bool in_flutter = false;
    std::size_t flutter_child = kUnset;

    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!last && line.ends_with('\r')) line.remove_suffix(1);

        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const std::string_view trimmed = trim(line);
        if (trimmed.empty()) {
            if (last) break;
            continue;
        }
        // Indents are counted in spaces, and YAML forbids tabs there, so the whole text is
        // refused.
        if (line.front() == '\t') return false;
        const std::size_t indent = line.find_first_not_of(' ');

        if (indent == 0) {
            in_section = trimmed == "dependencies:" || trimmed == "dev_dependencies:";
            section_child = kUnset;
            in_flutter = false;
            flutter_child = kUnset;
        } else if (in_section) {
            // The first indented line of a section sets the depth of its entries; deeper lines
            // belong to one of them.
            if (section_child == kUnset) section_child = indent;
            if (indent == section_child) {
                in_flutter = trimmed == "flutter:";
                flutter_child = kUnset;
            } else if (indent > section_child && in_flutter) {
                if (flutter_child == kUnset) flutter_child = indent;
                // Only a direct child of "flutter:" counts; the same text nested deeper is passed
                // over.
                if (indent == flutter_child && trimmed == "sdk: flutter") return true;
            } else if (indent < section_child && in_flutter) {
                in_flutter = false;
            }
        }
        if (last) break;
    }
    return false;
}

}  // namespace ov_ffi::policy_environment
