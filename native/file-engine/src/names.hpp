#pragma once
// ASCII case folding of names and extensions, as the file engine compares them.

#include <string>
#include <string_view>

namespace ov_native {

// Only A-Z change; other bytes stay as they are.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The lower-case extension of a file name; a leading dot starts no extension.
inline std::string lower_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii_lower(name.substr(dot + 1));
}

}  // namespace ov_native
