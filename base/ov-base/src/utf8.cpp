/*
 * Checks, repairs, decodes and encodes UTF-8, with step_at as the one judge of what a sequence is.
 * The scanning loops advance by the length of each step, which is at least 1 even for bad input,
 * so they end and stay on sequence boundaries. append_utf8 goes the other way and does not check
 * its argument.
 */
#include "ov_base/utf8.hpp"

namespace ov_base {
namespace {

struct Step {
    std::size_t length;  // bytes consumed
    bool valid;
    bool truncated;  // invalid only because the text ended
};

// One step of the decoder: a well-formed sequence, or the maximal invalid
// subpart at `i` (the lead byte and the continuation bytes that were still
// acceptable for it).
Step step_at(std::string_view s, std::size_t i) noexcept {
    // Needs i < s.size(); utf8_sequence and decode_utf8 pass their index on without a check.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, true, false};
    std::size_t n = 0;
    // Bounds for the first continuation byte only. E0 and F0 raise the lower bound to shut out
    // overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1, or F5 and above can start nothing, so it is bad by
        // itself.
        return {1, false, false};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        const auto c = static_cast<unsigned char>(s[i + k]);
        // The offending byte is not counted: E2 28 gives length 1, and 28 is then read afresh as
        // "(".
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, false, false};
    }
    return {n, true, false};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept {
    const Step st = step_at(s, i);
    return st.valid ? st.length : 0;
}

bool valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const Step st = step_at(s, i);
        if (!st.valid) return false;
        i += st.length;
    }
    return true;
}

std::optional<Utf8Error> utf8_error(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const Step st = step_at(s, i);
        if (!st.valid) return Utf8Error{i, st.truncated ? 0 : st.length};
        i += st.length;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    // Only a starting size, as one bad byte turns into the three bytes of kReplacement.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Step st = step_at(s, i);
        if (st.valid)
            out.append(s.substr(i, st.length));
        else
            out.append(kReplacement);
        i += st.length;
    }
    return out;
}

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept {
    const Step st = step_at(s, i);
    if (!st.valid) {
        out = 0xFFFD;
        return st.length;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // Masks off the length bits of the lead byte, then each continuation byte adds six bits: E2 82
    // AC goes 0x2, 0x82, 0x20AC.
    char32_t c = st.length == 1 ? b : st.length == 2 ? (b & 0x1F) : st.length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < st.length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out = c;
    return st.length;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace ov_base
