#pragma once
// Lexical path text work: no file-system access.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov_native::paths {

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

// "/a/b/" gives "b"; "/" gives "/".
std::string_view last_component(std::string_view path) noexcept;
// Of a standard absolute path: "/a/b" gives "/a", "/a" and "/" give "/".
std::string_view parent(std::string_view path) noexcept;
std::string join(std::string_view base, std::string_view relative);
// `path` equals `folder` or lies below it.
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

}  // namespace ov_native::paths
