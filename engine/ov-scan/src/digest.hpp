#pragma once
// Lowercase hexadecimal text of a finished BLAKE3 hasher.

#include <blake3.h>

#include "ov_base/hex.hpp"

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
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    return ov_base::to_hex(digest);
}

}  // namespace ov_scan::detail
