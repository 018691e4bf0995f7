#pragma once
// The Linux system folders that stand beside the macOS ones in every list of
// places never scanned for removal: what the distribution, the boot loader,
// the kernel's virtual file systems, system services and the administrator
// own. A folder chosen at or below one of them gets the macOS roots'
// protection.

#include <array>
#include <string_view>

namespace ov_base {

inline constexpr std::array<std::string_view, 23> kLinuxSystemRoots{
    "/boot",     "/dev",      "/efi",       "/lib",      "/lib32",    "/lib64",     "/libx32",   "/lost+found",
    "/opt",      "/proc",     "/root",      "/run",      "/snap",     "/srv",       "/sys",      "/var/backups",
    "/var/cache", "/var/lib", "/var/local", "/var/mail", "/var/opt", "/var/snap", "/var/spool"};

// Folders inside those that hold the user's own things and keep no such
// protection: the shared-memory file system, as open to every user as /tmp,
// and where some distributions mount removable volumes.
inline constexpr std::array<std::string_view, 2> kLinuxOpenFolders{"/dev/shm", "/run/media"};

}  // namespace ov_base
