#pragma once
// For tests only.

#include <cstddef>

namespace ov_ffi::worker_process::testing {

// Supervisors that have not yet finished their run; tests wait for 0.
std::size_t active_runs();

}  // namespace ov_ffi::worker_process::testing
