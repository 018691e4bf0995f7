/*
 * Keeps hooks in one shared slot by pointer, so nested ones must be destroyed in reverse order.
 */
#include "ov_apple/testing.hpp"

#include "read_hook.hpp"

namespace ov_apple::testing {

ScopedReadHook::ScopedReadHook(std::function<void(std::uint64_t, std::size_t)> hook)
    : hook_(std::move(hook)), previous_(read_hook.exchange(&hook_)) {}

ScopedReadHook::~ScopedReadHook() { read_hook.store(previous_); }

}  // namespace ov_apple::testing
