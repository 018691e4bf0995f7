// Replaces the global operator new and delete of the benchmark program; in a
// file of its own so the compiler never sees them inlined into their callers.

#include "heap_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
constexpr std::size_t kHeader = 16;  // keeps the caller's block 16-byte aligned
}  // namespace

namespace heap_count {
std::size_t live() noexcept { return live_bytes.load(); }
std::size_t peak() noexcept { return peak_bytes.load(); }
void reset_peak() noexcept { peak_bytes.store(live_bytes.load()); }
}  // namespace heap_count

void* operator new(std::size_t n) {
    void* base = std::malloc(n + kHeader);
    if (!base) throw std::bad_alloc();
    *static_cast<std::size_t*>(base) = n;
    const std::size_t now = live_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t seen = peak_bytes.load(std::memory_order_relaxed);
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
    return static_cast<char*>(base) + kHeader;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<char*>(p) - kHeader;
    live_bytes.fetch_sub(*static_cast<std::size_t*>(base), std::memory_order_relaxed);
    std::free(base);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
