// Which paths the walk never enters, and which it lists but never offers for removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

inline constexpr std::string_view kExcludedReason = "Cloud-provider or Photos-library contents are excluded";
inline constexpr std::string_view kNoHome = "/__orvane_no_home__";
inline constexpr std::string_view kNoHistory = "/__orvane_no_history__";
inline constexpr std::string_view kRecoveryContents = "/__orvane_recovery_contents__";

// The protection settings of one scan: the request's home, history and generated
// roots, and the in-memory recovery root that only a Trash item's snapshot sets.
struct ScanProtection {
    std::optional<std::string> home;
    std::optional<std::string> history;
    std::vector<std::string> generated_roots;
    std::optional<std::string> recovery_root;
};

// Contents of cloud-provider folders ("Library" then "Mobile Documents" or
// "CloudStorage") and of Photos libraries.
bool excluded(std::string_view path);

// The engine's location policy under the scan's settings; paths inside the
// recovery root are judged by their own names, not by the Trash they lie in.
bool is_protected(const ScanProtection& scan, std::string_view path);

}  // namespace ov_scan
