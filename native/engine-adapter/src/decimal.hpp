/*
 * Reads a whole text as one number or gives no value: "+42" gives 42, while "12a", "+-4" and
 * 9223372036854775808 give none.
 */
#pragma once
// An optional sign, then digits only, fitting signed 64 bits.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane_engine::detail {

inline std::optional<std::int64_t> parse_decimal(std::string_view text) {
    // std::from_chars takes a minus but no plus, so the plus is stripped first.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace orvane_engine::detail
