#pragma once
// Lexical path helpers of the policy environment: nothing is resolved.

#include <optional>
#include <string>
#include <string_view>

namespace ov_ffi::policy_environment {

// The text with its last component removed; none for "/" and for a text
// without a separator.
std::optional<std::string_view> lexical_parent(std::string_view path);

// The last component, trailing separators ignored; empty for "/".
std::string_view last_component(std::string_view path);

std::string child_path(std::string_view folder, std::string_view name);

}  // namespace ov_ffi::policy_environment
