#pragma once
// For tests only.

#include <cstdint>

namespace ov_ffi::photo_jobs::utility_gate::testing {

// How many times this process has computed decision(): 0 before first use, then 1.
std::uint64_t decisions_computed();

}  // namespace ov_ffi::photo_jobs::utility_gate::testing
