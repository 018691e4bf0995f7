/*
 * Works on paths purely as text, by two routes. Some functions split through for_each_component
 * and compare or rejoin the resulting lists, so repeated slashes and inner "." are gone before
 * comparison while ".." stays as a component. The others trim, join or compare the bytes directly,
 * and standardize_to is where ".." gets folded away. The component lists hold views, so the
 * caller's text has to outlive them.
 */
#include "ov_base/paths.hpp"

#include <cstring>

#include <algorithm>

namespace ov_base::paths {

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    for_each_component(path, [&](ComponentKind kind, std::string_view name) { out.push_back({kind, name}); });
    return out;
}

std::vector<std::string_view> names(std::string_view path) {
    std::vector<std::string_view> out;
    for_each_component(path, [&](ComponentKind kind, std::string_view name) {
        if (kind == ComponentKind::Normal || kind == ComponentKind::Parent) out.push_back(name);
    });
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_parent_component(std::span<const Component> parts) {
    return std::any_of(parts.begin(), parts.end(), [](const Component& c) { return c.kind == ComponentKind::Parent; });
}

bool starts_with(std::span<const Component> parts, std::span<const Component> base) {
    return base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
}

bool ends_with(std::span<const Component> parts, std::span<const Component> tail) {
    // The size test comes first because a longer tail would put the start of the comparison before
    // parts.begin().
    return tail.size() <= parts.size() &&
           std::equal(tail.begin(), tail.end(), parts.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

bool equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool under_or_at(std::string_view path, std::string_view base) {
    // Both vectors are temporaries that live until starts_with returns. An empty base has no
    // components, so every path counts as under it.
    return starts_with(components(path), components(base));
}

std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base) {
    auto cp = components(path);
    const auto cb = components(base);
    if (!starts_with(cp, cb)) return std::nullopt;
    // starts_with has shown that cb is no longer than cp. Equal paths leave an empty list, which
    // differs from the none of a mismatch.
    cp.erase(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(cb.size()));
    return cp;
}

std::string join_names(std::span<const Component> parts) {
    std::string out;
    for (const auto& c : parts) {
        // The root adds its slash alone, and the test below then adds no second one: Root, "a",
        // "b" gives "/a/b".
        if (c.kind == ComponentKind::Root) {
            out += '/';
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += c.name;
    }
    return out;
}

std::string join(std::string_view base, std::string_view name) {
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string_view> lexical_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // For "/a//b" this is "/a/", and the trimming that follows makes it "/a".
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    // Nothing stood before the slash, as in "/a". The answer is then a literal, not a view into
    // `path`.
    if (parent.empty()) return std::string_view("/");
    return parent;
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Standard forms.
namespace {

// Writes the standard form into `out`, which holds at least path.size()
// bytes (the form is never longer); answers its length.
std::size_t standardize_to(std::string_view path, char* out) noexcept {
    const bool absolute = !path.empty() && path.front() == '/';
    std::size_t n = 0;
    if (absolute) out[n++] = '/';
    // Below `floor` nothing is popped: the root, or leading ".." of a relative path.
    std::size_t floor = n;
    auto append = [&](std::string_view part) {
        // No separator goes at the very start or straight after the root's slash.
        if (n > 0 && out[n - 1] != '/') out[n++] = '/';
        for (char c : part) out[n++] = c;
    };
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (n > floor) {
                // Walks back to the start of the last part, then drops it with its separator:
                // "/a/b" has n = 4, k stops at 3 and n becomes 2, "/a". When k reaches floor there
                // is no separator to drop.
                std::size_t k = n;
                while (k > floor && out[k - 1] != '/') --k;
                n = k > floor ? k - 1 : floor;
            } else if (!absolute) {
                // A relative path keeps a ".." that has nothing to cancel, and raising floor stops
                // a later ".." from removing it. An absolute path skips this, so "/.." stays "/".
                append(part);
                floor = n;
            }
            continue;
        }
        append(part);
    }
    return n;
}

}  // namespace

bool is_standard(std::string_view path) noexcept {
    // One pass: no empty component (a repeated or trailing slash), no "." or "..".
    const std::size_t n = path.size();
    std::size_t i = n > 0 && path[0] == '/' ? 1 : 0;
    // Both "" and "/" are standard. Leaving here also keeps the empty component after the root
    // from being taken for a repeated slash.
    if (i == n) return true;
    for (;;) {
        const void* slash = std::memchr(path.data() + i, '/', n - i);
        const std::size_t j = slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) : n;
        const std::size_t length = j - i;
        // A trailing slash ends up here too: in "/a/" the last round starts at i = n, finds no
        // slash and has length 0.
        if (length == 0) return false;
        // The second byte is read only when the length is 2. Names such as ".b" and "..." pass.
        if (length <= 2 && path[i] == '.' && (length == 1 || path[i + 1] == '.')) return false;
        if (j == n) return true;
        i = j + 1;
    }
}

std::string standardize(std::string_view path) {
    std::string out(path.size(), '\0');
    out.resize(standardize_to(path, out.data()));
    return out;
}

StandardPath::StandardPath(std::string_view path) {
    if (is_standard(path)) {
        // No copy is made, so the view is only good while the caller's text lives.
        view_ = path;
    } else if (path.size() <= sizeof stack_) {
        // A path of exactly 1024 bytes still fits, since the form never grows and no terminator is
        // written.
        view_ = std::string_view(stack_, standardize_to(path, stack_));
    } else {
        heap_ = standardize(path);
        view_ = heap_;
    }
}

std::string_view display_name(std::string_view path) noexcept {
    const std::string_view name = last_component(path);
    return name.empty() && !path.empty() ? std::string_view("/") : name;
}

std::string_view parent_or_root(std::string_view path) noexcept { return lexical_parent(path).value_or("/"); }

std::string join_from_root(std::string_view base, std::string_view relative) {
    return join(base.empty() ? std::string_view("/") : base, relative);
}

bool inside(std::string_view path, std::string_view folder) noexcept {
    // An empty folder contains nothing here, unlike an empty base in under_or_at.
    if (folder.empty() || !path.starts_with(folder)) return false;
    if (path.size() == folder.size()) return true;
    // The prefix must end at a component boundary: "/ab" has 'b' after "/a" and is outside. A
    // folder ending in a slash, such as "/", already ends at one.
    return folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace ov_base::paths
