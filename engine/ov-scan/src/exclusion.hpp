#pragma once
// Paths the scanner never enters: cloud-provider folders and Photos libraries.

#include <string_view>

namespace ov_scan {

bool excluded(std::string_view path);

}  // namespace ov_scan
