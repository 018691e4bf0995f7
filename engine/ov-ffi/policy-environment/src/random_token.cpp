/*
 * Makes a token by hashing 32 random bytes with BLAKE3 and writing the 32-byte digest as hex, 64
 * characters.
 */
#include "ov_ffi/random_token.hpp"

#include <blake3.h>

#include <array>
#include <cstdint>

#include "ov_base/hex.hpp"
#include "ov_base/os_error.hpp"
#include "platform/random/random.hpp"

namespace ov_ffi {

std::expected<std::string, std::string> random_token() {
    std::array<std::uint8_t, 32> seed{};
    // A failed fill returns the system's error before anything is hashed, so no token comes from
    // an unfilled seed.
    if (auto filled = platform::random::fill(std::as_writable_bytes(std::span(seed))); !filled)
        return std::unexpected(ov_base::os_error_text(filled.error()));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, seed.data(), seed.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    seed.fill(0);
    return ov_base::to_hex(digest);
}

}  // namespace ov_ffi
