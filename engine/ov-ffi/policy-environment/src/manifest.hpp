#pragma once
// Reading a project's "pubspec.yaml" through one descriptor that was opened
// without following a link and without blocking, checked against the
// identity read before.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ov_scan/records.hpp"

namespace ov_ffi::policy_environment {

inline constexpr std::size_t kManifestLimit = 1048576;

// Opens `name` in `project` (reached from "/" without links), requires the
// open file to be exactly `evidence`, reads at most kManifestLimit bytes of
// UTF-8 and requires the file unchanged after reading.
std::expected<std::string, std::string> read_manifest(std::string_view project, std::string_view name,
                                                      const ov_scan::FileIdentity& evidence);

}  // namespace ov_ffi::policy_environment
