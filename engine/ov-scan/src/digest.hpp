#pragma once
// Lowercase hexadecimal text of a finished BLAKE3 hasher.

#include <blake3.h>

#include <cstdint>
#include <string>

namespace ov_scan::detail {

inline std::string finish_hex(const blake3_hasher& hasher) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    std::string out(2 * BLAKE3_OUT_LEN, '0');
    for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace ov_scan::detail
