#include "exclusion.hpp"

#include <ov_scan/paths.hpp>

#include <string>

namespace ov_scan {
namespace {

// Full Unicode lower-casing maps no non-ASCII character onto the letters of
// ".photoslibrary", and replacement characters stay non-ASCII, so lowering
// ASCII bytes alone gives the same answer for this ending.
bool ends_with_photos_library(std::string_view name) {
    constexpr std::string_view kEnding = ".photoslibrary";
    if (name.size() < kEnding.size()) return false;
    std::string_view tail = name.substr(name.size() - kEnding.size());
    for (std::size_t i = 0; i < kEnding.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kEnding[i]) return false;
    }
    return true;
}

}  // namespace

bool excluded(std::string_view path) {
    std::vector<std::string_view> names;
    for (auto name : split_path(path).names)
        if (name != "..") names.push_back(name);
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        if (names[i] == "Library" && (names[i + 1] == "Mobile Documents" || names[i + 1] == "CloudStorage")) return true;
    for (auto name : names)
        if (ends_with_photos_library(name)) return true;
    return false;
}

}  // namespace ov_scan
