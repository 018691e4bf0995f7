#pragma once
// For tests only: the engine is a process-wide singleton that production
// code never removes.

namespace ov_ffi::runtime::testing {

// Drops the installed engine (closing its database) and clears a poisoned
// lock, as if the process had just started. Must not be called while any
// thread uses the engine.
void reset_engine_for_tests();

}  // namespace ov_ffi::runtime::testing
