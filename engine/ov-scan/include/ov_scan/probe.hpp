#pragma once
// Whether one folder can be listed safely and within budget, and its entries.

#include <ov_scan/error.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

inline constexpr std::size_t kProbeMaxChildren = 100000;

// The folder's entry paths (the path joined with each name) in reading order.
// A name that is not valid UTF-8 cannot be reported, so it fails the probe
// with "A filename has unsupported text encoding" (invalid data).
std::expected<std::vector<std::string>, Error> probe_directory(std::string_view path);

}  // namespace ov_scan
