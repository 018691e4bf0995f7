#pragma once
// Identities from a status the platform layer already answered, and the
// failure text of an identity that cannot be read.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <platform/fs/fs.hpp>

#include "ov_native/model.hpp"

namespace ov_native {

class OVMacEngine;

OVIdentity identity_of(const platform::fs::Status& status) noexcept;
// "Cannot inspect <last component of path>: <system text>", kind permission
// for EACCES and EPERM, failed otherwise.
Error cannot_inspect(std::string_view path, int code);
// The finding event of an entry a walk could not read: "Could not inspect",
// tier "unreadable", nothing to clean.
nlohmann::json could_not_inspect_event(const std::string& job, std::string_view path, int error, std::string id);
// The identity of a path that may be acted on: it passes the path check
// (the home folder not allowed, a Trash only with allow_trash) and is a
// regular file or a folder, else "Unsupported filesystem object".
Result<OVIdentity> eligible_object(const OVMacEngine& engine, const std::string& path, bool allow_trash = false);
// A system failure of `operation` ("open /a/b", "read folder /a/b").
Error system_failure(std::string operation, int code);

}  // namespace ov_native
