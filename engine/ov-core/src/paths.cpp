/*
 * Works on path text alone, never the file system, and checks or repairs UTF-8. Comparing and
 * stripping first split both paths with components(), so repeated slashes, a trailing slash and
 * inner "." parts make no difference. ".." is kept and not resolved, so "a/../b" and "b" stay
 * different. The two UTF-8 functions walk the bytes with sequence_at, moving on by the length it
 * reports.
 */
#include "ov_core/paths.hpp"

#include <algorithm>

namespace ov_core::paths {

// Each pass takes the text up to the next slash: "/a//./b/" gives Root, a, b, and an empty path
// gives no components.
std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) {
        out.push_back({ComponentKind::Root, "/"});
    }
    bool first = true;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(i, end - i);
        if (name == ".") {
            // Only a "." that opens a relative path is kept, so "./a" differs from "a" while
            // "a/./b" equals "a/b".
            if (first && !absolute) out.push_back({ComponentKind::Current, "."});
        } else if (name == "..") {
            out.push_back({ComponentKind::Parent, ".."});
        } else {
            out.push_back({ComponentKind::Normal, name});
        }
        first = false;
        i = end;
    }
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_parent_component(std::span<const Component> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [](const Component& c) { return c.kind == ComponentKind::Parent; });
}

bool starts_with(std::span<const Component> parts, std::span<const Component> base) {
    // The size test must come first, because this form of std::equal would read past the end of
    // shorter parts.
    return base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
}

bool ends_with(std::span<const Component> parts, std::span<const Component> tail) {
    return tail.size() <= parts.size() &&
           std::equal(tail.begin(), tail.end(), parts.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

bool equal(std::string_view a, std::string_view b) {
    auto ca = components(a);
    auto cb = components(b);
    return ca == cb;
}

// Whole components are compared, so "/ab" is not under "/a" although the text starts with it.
bool under_or_at(std::string_view path, std::string_view base) {
    auto cp = components(path);
    auto cb = components(base);
    return starts_with(cp, cb);
}

// Equal paths give an empty list, which is distinct from the nullopt for a path outside base.
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base) {
    auto cp = components(path);
    auto cb = components(base);
    if (!starts_with(cp, cb)) return std::nullopt;
    cp.erase(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(cb.size()));
    return cp;
}

std::string join_names(std::span<const Component> parts) {
    std::string out;
    for (const auto& c : parts) {
        if (c.kind == ComponentKind::Root) {
            out += '/';
            continue;
        }
        // After a Root the text already ends in a slash, so Root, a, b gives "/a/b" and not
        // "//a/b".
        if (!out.empty() && out.back() != '/') out += '/';
        out += c.name;
    }
    return out;
}

namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to how many bytes
// form the maximal invalid subpart there.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte only. The narrowed values reject overlong forms (E0,
    // F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (k == len) return len;
    // The byte that broke the sequence is not counted, so it is read again as a start. For E2 82
    // 41, k stops at 2: lossy_utf8 writes one replacement character, then "A".
    bad = k;
    return 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace ov_core::paths
