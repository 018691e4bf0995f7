/*
 * Makes a random token by filling a 32-byte seed from the kernel, hashing it with BLAKE3 and
 * returning the digest as hex, or the system's error text.
 */
#include "ov_ffi/random_token.hpp"

#include <sys/random.h>

#include <blake3.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "ov_base/hex.hpp"
#include "ov_base/os_error.hpp"

namespace ov_ffi {

std::expected<std::string, std::string> random_token() {
    std::array<std::uint8_t, 32> seed{};
    std::size_t filled = 0;
    while (filled < seed.size()) {
        // The call may deliver fewer bytes than asked, so each round requests just the remainder;
        // an interrupted call is repeated.
        const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ov_base::os_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, seed.data(), seed.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    seed.fill(0);
    return ov_base::to_hex(digest);
}

}  // namespace ov_ffi
