#pragma once
// The generated build folder that a selection may be exempted under, proven
// again against the disk at the moment of each check.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov_ffi::cleanup {

// No roots when the finding claims no generated output; the recorded build
// folder when its proof still holds in full and `selected` lies inside it;
// otherwise the refusal sentence.
std::expected<std::vector<std::string>, std::string> validated_generated_roots(const nlohmann::json& finding,
                                                                               std::string_view selected);

}  // namespace ov_ffi::cleanup
