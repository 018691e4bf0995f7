#pragma once
// Small readers shared by the plan builders and the move-time checks.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::cleanup::detail {

// The member `key` of an object; JSON null when it is absent or `object` is none.
inline const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

}  // namespace ov_ffi::cleanup::detail
