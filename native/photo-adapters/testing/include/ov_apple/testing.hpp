#pragma once
// For tests only (library ov_apple_testing): a way into the folder photo
// adapter's reads.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ov_apple::testing {

// Called before every positioned read of a local image reader with its
// offset and length; the place to change the file mid-decode. Install while
// no reader runs on another thread.
class ScopedReadHook {
public:
    explicit ScopedReadHook(std::function<void(std::uint64_t offset, std::size_t length)> hook);
    ~ScopedReadHook();
    ScopedReadHook(const ScopedReadHook&) = delete;
    ScopedReadHook& operator=(const ScopedReadHook&) = delete;

private:
    std::function<void(std::uint64_t, std::size_t)> hook_;
    const std::function<void(std::uint64_t, std::size_t)>* previous_;
};

}  // namespace ov_apple::testing
