#pragma once
// Live heap bytes and their peak, counted by the benchmark's operator new.

#include <cstddef>

namespace heap_count {
std::size_t live() noexcept;
std::size_t peak() noexcept;
void reset_peak() noexcept;  // the peak starts again from the live bytes
}  // namespace heap_count
