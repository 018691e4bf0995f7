/*
 * Orders paths by their components instead of their bytes, which keeps a folder next to its
 * contents: "/a/b/c" sorts before "/a/b-c", although '-' is a smaller byte than '/'.
 */
#include <algorithm>

#include "ov_base/paths.hpp"
#include "ov_ffi/policy_environment.hpp"

namespace ov_ffi::policy_environment {

bool PathLess::operator()(std::string_view a, std::string_view b) const {
    const auto left = ov_base::paths::components(a);
    const auto right = ov_base::paths::components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](const ov_base::paths::Component& x, const ov_base::paths::Component& y) {
                                            // Names decide only between components of the same
                                            // kind.
                                            if (x.kind != y.kind) return x.kind < y.kind;
                                            return x.name < y.name;
                                        });
}

}  // namespace ov_ffi::policy_environment
