#pragma once
// The bridge's dispatcher as the entry points use it, for tests that post
// through their own ports.

#include <cstddef>
#include <cstdint>

namespace ov_bridge::wire {

inline constexpr std::uint8_t kValue = 0;
inline constexpr std::uint8_t kError = 1;
inline constexpr std::uint8_t kFailure = 3;

inline constexpr std::int32_t kFirstFunction = 1;
inline constexpr std::int32_t kLastFunction = 25;

// Pool threads of the bridge handler; 0 until the first dispatch.
std::size_t handler_threads() noexcept;

}  // namespace ov_bridge::wire
