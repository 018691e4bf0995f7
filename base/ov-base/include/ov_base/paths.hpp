#pragma once
// Byte paths compared and split component by component, never resolved
// against the disk.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_base::paths {

enum class ComponentKind : unsigned char { Root, Current, Parent, Normal };

struct Component {
    ComponentKind kind;
    std::string_view name;  // the bytes of a Normal component; "/", "." or ".." otherwise

    friend bool operator==(const Component& a, const Component& b) { return a.kind == b.kind && a.name == b.name; }
};

// Splits a path: a leading "/" gives Root; repeated and trailing separators give
// nothing; "." is kept only as the first component of a relative path.
// Calls `visit(kind, name)` for each component, without allocating; the names
// are views into `path`.
template <class Visit>
void for_each_component(std::string_view path, Visit&& visit) {
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) visit(ComponentKind::Root, std::string_view("/"));
    bool first = true;
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(i, end - i);
        if (name == ".") {
            if (first && !absolute) visit(ComponentKind::Current, name);
        } else if (name == "..") {
            visit(ComponentKind::Parent, name);
        } else {
            visit(ComponentKind::Normal, name);
        }
        first = false;
        i = end;
    }
}

std::vector<Component> components(std::string_view path);

// The names between separators: empty names and "." are left out, ".." is
// kept. The views point into `path`.
std::vector<std::string_view> names(std::string_view path);

bool is_absolute(std::string_view path);
bool has_parent_component(std::span<const Component> parts);

bool equal(std::string_view a, std::string_view b);
// True when `base`'s components lead `path`'s (the path lies under or at base).
bool under_or_at(std::string_view path, std::string_view base);
bool starts_with(std::span<const Component> parts, std::span<const Component> base);
bool ends_with(std::span<const Component> parts, std::span<const Component> tail);

// The components left after removing `base` from the front, or none when the
// path does not lie under or at base.
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base);

// Names joined by "/" (no leading separator), the text form of a relative remainder.
std::string join_names(std::span<const Component> parts);

// `base` joined with `name`: a separator is put between them unless `base`
// already ends in one; an empty `base` gives `name` alone.
std::string join(std::string_view base, std::string_view name);

// The text with its last component removed; none for "/" and for a text
// without a separator.
std::optional<std::string_view> lexical_parent(std::string_view path);

// The last component, trailing separators ignored; empty for "/".
std::string_view last_component(std::string_view path);

// The same, except that the root names itself ("/"), where a progress line
// or a message shows it.
std::string_view display_name(std::string_view path) noexcept;
// Of a standard absolute path: "/a/b" gives "/a", "/a" and "/" give "/".
std::string_view parent_or_root(std::string_view path) noexcept;
// `join`, except that an empty base stands for the root, so the result never
// turns relative.
std::string join_from_root(std::string_view base, std::string_view relative);

// Drops "." components, ".." with the component before it (at "/" it is
// dropped), repeated and trailing slashes: "/h/./a//b/../" gives "/h/a".
std::string standardize(std::string_view path);
// Whether standardize would answer the text unchanged.
bool is_standard(std::string_view path) noexcept;

// The standard form of a path, on the stack unless it is long.
class StandardPath {
public:
    explicit StandardPath(std::string_view path);
    StandardPath(const StandardPath&) = delete;
    StandardPath& operator=(const StandardPath&) = delete;
    std::string_view view() const noexcept { return view_; }

private:
    char stack_[1024];
    std::string heap_;
    std::string_view view_;
};

// `path` equals `folder` or lies below it, compared as text (both standard).
bool inside(std::string_view path, std::string_view folder) noexcept;

// Calls f(component) for each non-empty component between slashes, in
// order; stops early when f answers true, and answers whether it did.
template <class F>
bool any_component(std::string_view path, F&& f) {
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i && f(path.substr(i, j - i))) return true;
        i = j;
    }
    return false;
}

}  // namespace ov_base::paths
