#pragma once
// For tests only.

#include "ov_ffi/runtime_calls.hpp"

namespace ov_ffi::c_api::testing {

// Puts `calls` behind the entry points and answers what was there. Only
// while no entry point runs.
RuntimeCalls replace_runtime_calls(const RuntimeCalls& calls);

}  // namespace ov_ffi::c_api::testing
