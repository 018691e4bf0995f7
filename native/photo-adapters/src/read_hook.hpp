#pragma once
// The hook a test installs (ov_apple_testing) before every positioned read of
// a local image reader; nothing else touches it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ov_apple {

extern std::atomic<const std::function<void(std::uint64_t, std::size_t)>*> read_hook;

}  // namespace ov_apple
