#pragma once
// Wire values whose keys have a stated order: the canonical text of
// dump(), but with object members in the order they were inserted.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ov_json {

std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value);

}  // namespace ov_json
