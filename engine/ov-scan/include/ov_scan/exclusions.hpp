// Which paths the walk never enters, and which it lists but never offers for removal.
#pragma once

#include <string_view>

#include "ov_scan/records.hpp"

namespace ov_scan {

inline constexpr std::string_view kNoHome = "/__orvane_no_home__";
inline constexpr std::string_view kNoHistory = "/__orvane_no_history__";
inline constexpr std::string_view kRecoveryContents = "/__orvane_recovery_contents__";

// Contents of cloud-provider folders ("Library" then "Mobile Documents" or
// "CloudStorage") and of Photos libraries.
bool excluded(std::string_view path);

// The engine's location policy under the request's home, history and generated
// roots; paths inside the recovery root are judged by their own names, not by
// the Trash they lie in. (`protected` itself is a keyword.)
bool is_protected(const ScanRequest& request, std::string_view path);

}  // namespace ov_scan
