#pragma once
// The body of a pool loop, kept apart so that the thread sanitizer can be
// told about it alone: the pool copies a body into its tasks inside libtbb,
// which is not instrumented, so reading the body's two pointers on another
// thread looks unordered to the sanitizer. Everything the job itself reads
// is handed over through atomics it does see.

#include <tbb/blocked_range.h>

#include <cstddef>

namespace ov_scan::detail {

struct PoolBody {
    void (*run)(void* job);
    void* job;
    void operator()(const tbb::blocked_range<std::size_t>&) const { run(job); }
};

}  // namespace ov_scan::detail
