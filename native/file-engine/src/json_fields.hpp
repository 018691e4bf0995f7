#pragma once
// Shapes of the JSON members that checkpoints and worker requests carry.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ov_native {

inline bool strings(const nlohmann::json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const nlohmann::json& e) { return e.is_string(); });
}

// A size key of the duplicate candidates: a signed 64-bit decimal integer,
// optionally with its sign.
inline std::optional<std::int64_t> size_key(std::string_view key) {
    if (key.starts_with('+') && key.size() > 1 && key[1] != '-') key.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
    return value;
}

}  // namespace ov_native
