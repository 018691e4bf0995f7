/*
 * Takes slash-separated paths apart, compares them and rebuilds them as text alone, without asking
 * the file system. Prefix, suffix and equality tests work on component lists, while joining a
 * name, finding the parent and finding the last name work on the raw text.
 */
#include "ov_base/paths.hpp"

#include <algorithm>

namespace ov_base::paths {

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    for_each_component(path, [&](ComponentKind kind, std::string_view name) { out.push_back({kind, name}); });
    return out;
}

std::vector<std::string_view> names(std::string_view path) {
    std::vector<std::string_view> out;
    // Parent entries are kept beside normal names so that a caller still sees each step upwards;
    // the root is dropped.
    for_each_component(path, [&](ComponentKind kind, std::string_view name) {
        if (kind == ComponentKind::Normal || kind == ComponentKind::Parent) out.push_back(name);
    });
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_parent_component(std::span<const Component> parts) {
    return std::any_of(parts.begin(), parts.end(), [](const Component& c) { return c.kind == ComponentKind::Parent; });
}

// Whole components are compared, so /ab does not start with /a. The size test must come first,
// since std::equal would otherwise read past the end of parts.
bool starts_with(std::span<const Component> parts, std::span<const Component> base) {
    return base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
}

bool ends_with(std::span<const Component> parts, std::span<const Component> tail) {
    return tail.size() <= parts.size() &&
           std::equal(tail.begin(), tail.end(), parts.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

bool equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool under_or_at(std::string_view path, std::string_view base) {
    return starts_with(components(path), components(base));
}

// A path equal to base gives an empty list; nullopt means only that path lies outside base.
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base) {
    auto cp = components(path);
    const auto cb = components(base);
    if (!starts_with(cp, cb)) return std::nullopt;
    cp.erase(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(cb.size()));
    return cp;
}

std::string join_names(std::span<const Component> parts) {
    std::string out;
    for (const auto& c : parts) {
        // The root's slash also serves as the next separator: Root, a, b grows as "/", "/a",
        // "/a/b".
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

// Runs of slashes count as one: "/a//b/" is trimmed to "/a//b", cut to "/a/" and trimmed to "/a".
// "/a" gives "/", while "a", "/" and the empty path give none. Apart from the literal "/", the
// result points into the caller's text.
std::optional<std::string_view> lexical_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string_view("/");
    return parent;
}

// "a/b/" gives "b"; a path of slashes alone gives an empty view. The view is valid only as long as
// the caller's text.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ov_base::paths
