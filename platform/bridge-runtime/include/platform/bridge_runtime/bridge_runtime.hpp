#pragma once
// The engine's side of the call bridge's runtime: reply blocks and their
// posting, the worker pool the calls run on, and, for tests, the user
// interface's ports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/bridge_runtime/c_api.h"

namespace platform::bridge_runtime {

// Blocks of the engine's allocator, shared by transfer buffers and replies.
std::uint8_t* allocate(std::size_t length) noexcept;                                                     // zero-filled
std::uint8_t* reallocate(std::uint8_t* block, std::size_t old_length, std::size_t new_length) noexcept;  // tail zeroed
void release(std::uint8_t* block, std::size_t length) noexcept;

// Posts `data` (a block of this allocator) to `port`. Always takes the block:
// when it cannot be delivered it is freed here and false returned.
bool post(std::int64_t port, std::uint8_t* data, std::size_t length) noexcept;

// One line on standard error.
void warn(std::string_view text) noexcept;

// Logical processors the system reports as configured, at least 1.
std::size_t configured_processors() noexcept;

// First-in first-out jobs on a fixed set of threads that live until the
// process ends. A job that throws is contained and its thread goes on.
class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    // Starts up to `threads` threads (at least one must start, else it throws
    // std::system_error). The pool is never destroyed.
    static WorkerPool& create(std::size_t threads);

    // False when the job cannot be queued.
    bool submit(Job job) noexcept;
    std::size_t threads() const noexcept;

    struct State;

private:
    explicit WorkerPool(State* state) : state_(state) {}
    State* state_;
};

// For tests: the user interface's side of the ports. Each port takes one
// message; a port that was closed, or already used, refuses delivery.
class PortRegistry {
public:
    using Handler = std::move_only_function<void(std::span<const std::uint8_t>)>;

    static std::int64_t open(Handler handler);
    static void close(std::int64_t port);
    // The posting operation to register with ov_bridge_store_post.
    static bool post(std::int64_t port, ov_bridge_message* message);
};

// For tests: posts discarded since the last runtime ended, and the runtimes
// bound now.
std::size_t discarded_posts() noexcept;
std::size_t bound_runtimes() noexcept;

}  // namespace platform::bridge_runtime
