#include "ov_scan/exclusions.hpp"

#include <cctype>

#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"

namespace ov_scan {

namespace paths = ov_base::paths;

namespace {

// Lower-casing with full Unicode case mapping before the suffix test: the only
// character whose lower case is an ASCII letter is the Kelvin sign (to "k"),
// which the suffix does not contain, and no multi-character lower case ends in
// ASCII, so an ASCII-insensitive byte suffix test gives the same answer (and
// invalid UTF-8 replaced by U+FFFD never matches ASCII either).
bool ends_with_photoslibrary(std::string_view name) {
    constexpr std::string_view suffix = ".photoslibrary";
    if (name.size() < suffix.size()) return false;
    const auto tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    }
    return true;
}

}  // namespace

bool excluded(std::string_view path) {
    const auto parts = paths::components(path);
    std::vector<std::string_view> names;
    for (const auto& c : parts) {
        if (c.kind == paths::ComponentKind::Normal) names.push_back(c.name);
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == "Library" && (names[i + 1] == "Mobile Documents" || names[i + 1] == "CloudStorage"))
            return true;
    }
    for (auto name : names) {
        if (ends_with_photoslibrary(name)) return true;
    }
    return false;
}

bool is_protected(const ScanProtection& scan, std::string_view path) {
    if (scan.recovery_root) {
        auto rest = paths::strip_prefix(path, *scan.recovery_root);
        if (rest) {
            std::string judged(kRecoveryContents);
            const auto root_parts = paths::components(*scan.recovery_root);
            if (!root_parts.empty() && root_parts.back().kind == paths::ComponentKind::Normal) {
                judged += '/';
                judged += root_parts.back().name;
            }
            judged += '/';
            judged += paths::join_names(*rest);
            return ov_core::policy::is_protected(judged, kNoHome, kNoHistory);
        }
    }
    const std::string_view home = scan.home ? std::string_view(*scan.home) : kNoHome;
    const std::string_view history = scan.history ? std::string_view(*scan.history) : kNoHistory;
    return ov_core::policy::is_protected_with_generated(path, home, history, scan.generated_roots);
}

}  // namespace ov_scan
