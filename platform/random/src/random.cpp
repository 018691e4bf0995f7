/*
 * Fills a buffer from getrandom, asking again until no byte is missing.
 */
#include "platform/random/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform::random {

std::expected<void, int> fill(std::span<std::byte> out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A short read moves the start on: 256 of 300 bytes leave 44 for the next call.
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform::random
