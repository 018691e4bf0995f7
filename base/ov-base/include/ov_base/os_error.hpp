#pragma once

#include <string>

namespace ov_base {

// The system's description of an error number, independent of the locale:
// "No such file or directory"; "Unknown error N" for a number it does not know.
std::string os_error_description(int error_number);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace ov_base
