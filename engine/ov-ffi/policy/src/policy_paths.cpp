/*
 * Splits, joins and orders paths purely as text, without touching the file system. The two
 * splitting functions return views into their argument, so the caller's string must outlive the
 * result.
 */
#include "ov_ffi/policy_paths.hpp"

#include <algorithm>

#include "ov_core/paths.hpp"
#include "ov_ffi/policy_environment.hpp"

namespace ov_ffi::policy_environment {

std::optional<std::string_view> lexical_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing separators are already gone, so "//" has become "/" and has no parent either.
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // Repeated separators are dropped as well: "/a//b" is cut to "/a/" and then to "/a", while
    // "/a" leaves nothing and yields "/".
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string_view("/");
    return parent;
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string child_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder also gets a separator, so the result is "/name".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool PathLess::operator()(std::string_view a, std::string_view b) const {
    const auto left = ov_core::paths::components(a);
    const auto right = ov_core::paths::components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](const ov_core::paths::Component& x, const ov_core::paths::Component& y) {
                                            // Kind decides before name; names are compared only
                                            // between components of the same kind.
                                            if (x.kind != y.kind) return x.kind < y.kind;
                                            return x.name < y.name;
                                        });
}

}  // namespace ov_ffi::policy_environment
