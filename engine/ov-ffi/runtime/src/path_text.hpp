#pragma once
// Paths compared as text, component by component, never resolved on disk.

#include <string>
#include <string_view>
#include <vector>

namespace ov_ffi {

// The components of `path`: repeated separators and "." yield nothing, ".."
// is kept as a component.
std::vector<std::string_view> path_components(std::string_view path);

// Equal component by component (a trailing or doubled separator and "."
// make no difference); both must be absolute or both relative.
bool same_path(std::string_view a, std::string_view b);

}  // namespace ov_ffi
