#pragma once
// Identities from a status the platform layer already answered, and the
// failure text of an identity that cannot be read.

#include <string_view>

#include <platform/fs/fs.hpp>

#include "ov_native/model.hpp"

namespace ov_native {

OVIdentity identity_of(const platform::fs::Status& status) noexcept;
// "Cannot inspect <last component of path>: <system text>", kind permission
// for EACCES and EPERM, failed otherwise.
Error cannot_inspect(std::string_view path, int code);
// A system failure of `operation` ("open /a/b", "read folder /a/b").
Error system_failure(std::string operation, int code);

}  // namespace ov_native
