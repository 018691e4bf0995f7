#pragma once
// Lowercase hexadecimal text of a finished BLAKE3 hasher.

#include <blake3.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace ov_scan::detail {

// BLAKE3 detects the processor's features on first use and stores them in a
// plain global; doing that once, before any hashing thread starts, keeps the
// detection from racing between threads.
inline void prepare_blake3() {
    static std::once_flag once;
    std::call_once(once, [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        static const std::uint8_t block[4096] = {};
        blake3_hasher_update(&hasher, block, sizeof block);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    });
}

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
