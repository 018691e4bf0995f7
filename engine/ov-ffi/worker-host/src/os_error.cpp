#include "ov_ffi/os_error.hpp"

#include <string.h>

namespace ov_ffi {

std::string os_error_text(int error_number) {
    // strerrordesc_np is thread-safe and independent of the locale
    const char* description = strerrordesc_np(error_number);
    std::string out = description ? description : "Unknown error " + std::to_string(error_number);
    out += " (os error " + std::to_string(error_number) + ")";
    return out;
}

}  // namespace ov_ffi
