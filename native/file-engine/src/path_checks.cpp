/*
 * Decides whether a path may be cleaned or inspected, without changing anything. Cleaning goes
 * through check_path, which judges the text of the path first and then reads each component for
 * links; eligible_object adds a test of the object's type and returns its identity. Inspection has
 * a rule of its own, a list of allowed locations with exceptions. An answer describes the moment
 * of the call, so code that acts later should compare the identity it was given.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include <platform/fs/fs.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "inspect.hpp"
#include "system_locations.hpp"

namespace ov_native {
namespace {

constexpr const char* kProtectedLocation = "Protected location";
constexpr const char* kOutsideScope = "This location is outside the supported analysis scope";

Error protected_location() { return OVInspectionIssue{OVInspectionKind::protected_, kProtectedLocation}; }

bool is_link(const OVIdentity& identity) { return ov_base::is_symbolic_link(identity.mode); }

// The standard system links of macOS ("/var" to "private/var", "/tmp" to
// "private/tmp") are the only ones a path may pass through.
bool tolerated_link(std::string_view path) {
    if (path != "/var" && path != "/tmp") return false;
    auto text = platform::fs::read_link_at(AT_FDCWD, std::string(path));
    return text && *text == (path == "/var" ? "private/var" : "private/tmp");
}

}  // namespace

// The text rules run before any read, so a protected path is refused even if it does not exist. A
// relative path stays relative when standardized and is refused as well.
Result<void> OVMacEngine::check_path(std::string_view raw, bool allow_home, bool allow_trash) const {
    // Every rule sees the same standard path: "/Users/u/../../Library" is "/Library".
    const std::string path = ov_base::paths::standardize(raw);
    if (!path.starts_with('/') || path == "/") return std::unexpected(protected_location());
    if (is_system_location(path)) return std::unexpected(protected_location());
    if (!allow_home && path == settings.home) return std::unexpected(protected_location());
    // allow_trash lifts only this refusal, not the system or home tests above. Whole components
    // are compared, so "/Users/u/.Trash/a" qualifies and "/Users/u/.Trashy/a" does not.
    if (is_protected(path, false, false) &&
        !(allow_trash &&
          ov_base::paths::any_component(path, [](std::string_view c) { return c == ".Trash" || c == ".Trashes"; })))
        return std::unexpected(protected_location());

    std::string current;
    current.reserve(path.size());
    std::optional<Error> failure;
    // For "/var/log" this reads "/var" and then "/var/log". Each step is read because the system
    // would silently follow a link in the middle of the path. A component that cannot be read
    // fails the check, so the whole path must exist.
    ov_base::paths::any_component(path, [&](std::string_view component) {
        current.push_back('/');
        current.append(component);
        auto identity = OVIdentity::read(current);
        if (!identity) {
            failure = std::move(identity.error());
            return true;
        }
        if (is_link(*identity) && !tolerated_link(current)) {
            failure = OVInspectionIssue{OVInspectionKind::unsupported, "Symbolic links are not eligible for cleanup"};
            return true;
        }
        return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// check_path leaves the type open, so a FIFO or a socket gets through it and is refused here. The
// home folder itself is not eligible, since allow_home is false.
Result<OVIdentity> eligible_object(const OVMacEngine& engine, const std::string& path, bool allow_trash) {
    if (auto checked = engine.check_path(path, false, allow_trash); !checked) return std::unexpected(std::move(checked.error()));
    auto identity = OVIdentity::read(path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!S_ISREG(identity->mode) && !S_ISDIR(identity->mode))
        return std::unexpected(OVInspectionIssue{OVInspectionKind::unsupported, "Unsupported filesystem object"});
    return identity;
}

Result<void> OVMacEngine::check_inspection_path(std::string_view raw) const {
    const std::string path = ov_base::paths::standardize(raw);
    bool allowed = false;
    // Other locations do not count: one that is neither advanced nor of kind "recovery" allows
    // nothing by itself.
    for (const auto& entry : access_locations())
        if ((entry.advanced || entry.kind == "recovery") && ov_base::paths::inside(path, entry.path)) {
            allowed = true;
            break;
        }
    // These exceptions win over an allowed location. The cloud folders are searched for anywhere
    // in the text, so they are found under whichever home they lie.
    if (!allowed || ov_base::paths::any_component(path, [](std::string_view c) { return c == ".git"; }) ||
        path.find("/Library/CloudStorage") != std::string::npos ||
        path.find("/Library/Mobile Documents") != std::string::npos)
        return std::unexpected(OVError{kOutsideScope});

    // Walks from the path up to "/". Unlike check_path, this accepts no link at all, so "/var" and
    // "/tmp" are refused when they are links.
    for (std::string_view current = path; current != "/"; current = ov_base::paths::parent_or_root(current)) {
        auto identity = OVIdentity::read(std::string(current));
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (is_link(*identity)) return std::unexpected(OVError{"Symbolic links are not followed"});
    }
    return {};
}

}  // namespace ov_native
