#pragma once
// The one source of random bytes: the kernel's (getrandom(2)), which blocks
// only until the pool is first seeded at boot.

#include <cstddef>
#include <expected>
#include <span>

namespace platform::random {

// Fills all of `out`, retrying interrupted and short reads; the OS error
// number when the kernel refuses.
std::expected<void, int> fill(std::span<std::byte> out) noexcept;

}  // namespace platform::random
