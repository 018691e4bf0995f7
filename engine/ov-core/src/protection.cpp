/*
 * Decides from the text of a path whether cleanup must leave it alone. A path is split into
 * components and compared with the home folder, the history location, system roots, cloud folders,
 * and protected names and endings; the first match protects it. Paths that are not valid and
 * absolute count as protected as well, so callers get a refusal for input that cannot be judged.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "ov_base/linux_system_roots.hpp"
#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"

namespace ov_core::policy {

namespace paths = ov_base::paths;

using paths::Component;
using paths::ComponentKind;

namespace {

constexpr std::array<std::string_view, 14> kSystemRoots = {
    "/System",         "/Library",         "/Applications",     "/usr",    "/bin",     "/sbin",     "/private/etc",
    "/private/var/db", "/private/var/log", "/private/var/root", "/var/db", "/var/log", "/var/root", "/etc",
};

// These names are compared exactly, case included, while the endings below are compared without
// regard to ASCII case.
constexpr std::array<std::string_view, 5> kProtectedNames = {".Trash", ".git", ".Trashes", "Orvane", "OrvaneTransfers"};
constexpr std::array<std::string_view, 4> kPackageEndings = {"photoslibrary", "photolibrary", "sparsebundle",
                                                             "sparseimage"};
constexpr std::array<std::string_view, 3> kBundleEndings = {"app", "framework", "bundle"};

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F
               // must be made unsigned first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Text after the last "."; empty without one. ".bundle" ends in "bundle".
// Endings are compared as ASCII, which is unaffected by replacing invalid
// UTF-8 (U+FFFD never equals an ASCII letter), so the raw bytes serve.
std::string_view ending(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

template <std::size_t N>
bool ending_in(std::string_view name, const std::array<std::string_view, N>& endings) {
    // A name without a dot yields an empty ending, which equals none of the listed ones.
    const auto e = ending(name);
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view x) { return ascii_iequal(e, x); });
}

}  // namespace

bool valid_absolute_path(std::string_view path) {
    // A NUL ends the path early at every system call: no check made on the
    // bytes would hold for the path the system uses.
    if (!paths::is_absolute(path) || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 1; start < path.size();) {
        // Without a further slash find returns npos, and min turns that into the end of the path,
        // so the last component is checked too.
        const std::size_t end = std::min(path.find('/', start), path.size());
        // Only a component that is exactly ".." is refused; a name such as "a..b" passes.
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_within(std::string_view path, std::string_view root) { return paths::under_or_at(path, root); }

bool is_protected(std::string_view path, std::string_view home, std::string_view history) {
    return is_protected_with_generated(path, home, history, {});
}

bool is_protected_with_generated(std::string_view path, std::string_view home, std::string_view history,
                                 std::span<const std::string> generated_roots) {
    if (!valid_absolute_path(path)) return true;
    const auto parts = paths::components(path);
    if (parts.size() == 1) return true;  // "/" alone

    const auto home_parts = paths::components(home);
    // Protects the home folder itself, not what lies below it; the history location on the next
    // line is protected with its whole content.
    if (parts == home_parts) return true;
    if (paths::starts_with(parts, paths::components(history))) return true;

    for (auto root : kSystemRoots) {
        if (paths::starts_with(parts, paths::components(root))) return true;
    }
    // An open folder lifts the Linux roots alone. The roots tested above, and the name and ending
    // rules below, still apply to it.
    const bool open_folder = std::any_of(ov_base::kLinuxOpenFolders.begin(), ov_base::kLinuxOpenFolders.end(),
                                         [&](std::string_view f) { return paths::starts_with(parts, paths::components(f)); });
    for (auto root : ov_base::kLinuxSystemRoots) {
        if (!open_folder && paths::starts_with(parts, paths::components(root))) return true;
    }

    if (paths::starts_with(parts, home_parts)) {
        const std::span<const Component> rel(parts.begin() + static_cast<std::ptrdiff_t>(home_parts.size()),
                                             parts.end());
        // The size test must come first, since rel[1] needs two components. With home "/Users/a",
        // the path "/Users/a/Library/CloudStorage/x" is protected, while "/Users/a/Library" is not
        // stopped by this rule.
        if (rel.size() >= 2 && rel[0] == Component{ComponentKind::Normal, "Library"} &&
            (rel[1] == Component{ComponentKind::Normal, "Mobile Documents"} ||
             rel[1] == Component{ComponentKind::Normal, "CloudStorage"})) {
            return true;
        }
    }

    // Looks at each component and not just the last, so a file deep inside "x.photoslibrary" is as
    // protected as the library itself.
    for (const auto& c : parts) {
        if (c.kind != ComponentKind::Normal) continue;
        if (std::find(kProtectedNames.begin(), kProtectedNames.end(), c.name) != kProtectedNames.end()) return true;
        if (ending_in(c.name, kPackageEndings)) return true;
        if (ending_in(c.name, kBundleEndings)) {
            // Lying in or at a generated root lifts the bundle rule only. With the root
            // "/Users/a/p/build", "/Users/a/p/build/X.app" passes, but a ".git" further down still
            // protects the path.
            const bool generated = std::any_of(
                generated_roots.begin(), generated_roots.end(),
                [&](const std::string& root) { return paths::starts_with(parts, paths::components(root)); });
            if (!generated) return true;
        }
    }
    return false;
}

}  // namespace ov_core::policy
