#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov_base {

// A random (version 4) UUID in its 36-character upper-case form; none when
// the random source fails.
std::optional<std::string> new_uuid();

// Whether the text is a UUID in its 36-character form, either letter case.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace ov_base
