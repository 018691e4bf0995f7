#pragma once
// Paths as bytes, compared and split component by component without
// touching the disk.

#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

struct PathComponents {
    bool absolute = false;
    // Views into the split text, between separators; empty names and "."
    // are left out, ".." kept.
    std::vector<std::string_view> names;
};

PathComponents split_path(std::string_view path);

// `base` joined with `name`: a separator is put between them unless `base`
// already ends in one; an empty `base` gives `name` alone.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace ov_scan
