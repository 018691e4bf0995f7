#include "ov_scan/exclusions.hpp"

#include "ov_core/paths.hpp"
#include "ov_core/policy.hpp"

namespace ov_scan {

namespace paths = ov_core::paths;

bool is_protected(const ScanRequest& scan, std::string_view path) {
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
