#pragma once
// The system's own folders, which no finding may lie in. Pure text work on
// a standard path.

#include <array>
#include <string_view>

#include <ov_base/linux_system_roots.hpp>
#include <ov_base/paths.hpp>

namespace ov_native {

inline constexpr std::array<std::string_view, 14> kSystemPrefixes{
    "/System",         "/Library",         "/Applications",     "/usr",    "/bin",     "/sbin",     "/private/etc",
    "/private/var/db", "/private/var/log", "/private/var/root", "/var/db", "/var/log", "/var/root", "/etc"};

inline bool is_system_location(std::string_view standard_path) noexcept {
    for (const auto prefix : kSystemPrefixes)
        if (ov_base::paths::inside(standard_path, prefix)) return true;
    for (const auto folder : ov_base::kLinuxOpenFolders)
        if (ov_base::paths::inside(standard_path, folder)) return false;
    for (const auto prefix : ov_base::kLinuxSystemRoots)
        if (ov_base::paths::inside(standard_path, prefix)) return true;
    return false;
}

}  // namespace ov_native
