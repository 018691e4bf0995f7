#pragma once

#include <string>

namespace ov_ffi {

// "No such file or directory (os error 2)": the system's description of an
// error number followed by the number.
std::string os_error_text(int error_number);

}  // namespace ov_ffi
