#pragma once
// Small helpers shared by the tool cleanup sources.

#include <expected>
#include <string>
#include <string_view>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::tool_cleanup {

// Only A-Z fold: process names are compared as bytes otherwise.
inline bool ascii_equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace ov_ffi::tool_cleanup
