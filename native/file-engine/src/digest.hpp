#pragma once

#include <span>
#include <string>

namespace ov_native {

// The 64 lower-case hexadecimal digits of a SHA-256 digest, two per byte.
std::string hex_digest(std::span<const unsigned char, 32> digest);

}  // namespace ov_native
