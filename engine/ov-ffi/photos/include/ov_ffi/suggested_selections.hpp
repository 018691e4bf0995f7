#pragma once
// Which members of a photo review group to suggest for removal.

#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

// `members_json` is one JSON array of member objects as the interface holds
// them. Answers the suggested ids in byte order; takes no lock and reads no
// engine state, so it answers before initialisation and while the engine is
// busy. A member that does not read fails the call with the reader's text.
Outcome<std::vector<std::string>> suggested_selections(std::string_view members_json,
                                                       const std::vector<std::string>& manual_keeps, bool varied);

}  // namespace ov_ffi::runtime
