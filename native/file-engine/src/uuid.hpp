#pragma once

#include <optional>
#include <string>

namespace ov_native {

// A random (version 4) UUID in its 36-character upper-case form; none when
// the random source fails.
std::optional<std::string> new_uuid();

}  // namespace ov_native
