#pragma once

#include <string>
#include <vector>

namespace platform::process {

// What a helper child may see of this process's environment: HOME, USER,
// LANG, TMPDIR and the LC_ variables as they are, and a fixed system PATH.
std::vector<std::string> helper_environment();

}  // namespace platform::process
