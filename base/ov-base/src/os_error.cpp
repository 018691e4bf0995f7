#include "ov_base/os_error.hpp"

#include <string.h>

namespace ov_base {

std::string os_error_description(int error_number) {
    // strerrordesc_np is thread-safe and ignores the locale, unlike strerror.
    if (const char* text = ::strerrordesc_np(error_number)) return text;
    return "Unknown error " + std::to_string(error_number);
}

std::string os_error_text(int error_number) {
    return os_error_description(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace ov_base
