#pragma once
// For tests only: the engine is a process-wide singleton that production
// code never removes.

namespace ov_ffi::runtime::testing {

// Drops the installed engine (closing its database) and clears a poisoned
// lock, as if the process had just started. Must not be called while any
// thread uses the engine.
void reset_engine_for_tests();

// Throws while it holds the engine lock, as an internal failure in the middle
// of an operation would: the lock is poisoned afterwards.
[[noreturn]] void throw_under_engine_lock();

}  // namespace ov_ffi::runtime::testing
