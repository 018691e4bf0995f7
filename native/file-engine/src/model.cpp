/*
 * Translates file status and errno values into the engine's identities and errors, and a tool plan
 * into its command line. Reading an identity takes the status of a path and passes it to
 * identity_of, or passes the error code to cannot_inspect, so callers get either a full identity
 * or a message ready to show.
 */
#include "ov_base/os_error.hpp"
#include "ov_native/model.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <ov_json/tree.hpp>
#include <platform/fs/fs.hpp>

#include "inspect.hpp"
#include "ov_native/records.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {

OVIdentity identity_of(const platform::fs::Status& status) noexcept {
    OVIdentity identity;
    identity.device = status.device;
    identity.inode = status.inode;
    identity.mode = static_cast<std::uint16_t>(status.mode);
    identity.links = status.links;
    identity.size = static_cast<std::int64_t>(status.size);
    identity.modified = status.modified;
    identity.nanos = status.modified_nanos;
    identity.changed = status.changed;
    identity.change_nanos = status.changed_nanos;
    return identity;
}

// EACCES and EPERM give the permission kind, so a caller can tell a refusal from other failures;
// ENOENT, for example, gives failed.
Error cannot_inspect(std::string_view path, int code) {
    const bool refused = code == EACCES || code == EPERM;
    return OVInspectionIssue{refused ? OVInspectionKind::permission : OVInspectionKind::failed,
                             "Cannot inspect " + std::string(ov_base::paths::display_name(path)) + ": " +
                                 ov_base::os_error_description(code)};
}

Error system_failure(std::string operation, int code) { return SystemError{std::move(operation), code, nullptr}; }

Result<OVIdentity> OVIdentity::read(const std::string& path) {
    // The system call would stop at a NUL and describe another path.
    if (path.find('\0') != std::string::npos) return std::unexpected(cannot_inspect(path, EINVAL));
    auto status = platform::fs::status_at(AT_FDCWD, path);
    if (!status) return std::unexpected(cannot_inspect(path, status.error().value));
    return identity_of(*status);
}

// The kind chooses the form. npm is given the folder above the cache: "/h/.npm/_cacache" passes
// "/h/.npm". The pip form starts with "-m" because make_tool_plan resolves that kind to python3.
// An unknown kind gives an empty list, which is no command at all.
std::vector<std::string> OVToolPlan::arguments() const {
    const std::string folder = ov_base::paths::standardize(cache);
    if (kind == "npm")
        return {"cache", "clean", "--force", "--cache", std::string(ov_base::paths::parent_or_root(folder))};
    if (kind == "pip") return {"-m", "pip", "--cache-dir", folder, "cache", "purge"};
    if (kind == "uv") return {"--cache-dir", folder, "cache", "clean"};
    return {};
}

std::expected<nlohmann::json, std::string> OVAccessLocation::json() const { return ov_json::to_value(*this); }

}  // namespace ov_native
