#pragma once

#include <expected>
#include <string>

namespace ov_ffi {

// 64 lowercase hex characters: the BLAKE3 digest of 32 bytes from the
// kernel's random source. A capability: never log it or put it in a message.
std::expected<std::string, std::string> random_token();

}  // namespace ov_ffi
