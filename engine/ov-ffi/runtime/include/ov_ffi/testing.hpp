#pragma once
// For tests only: the engine is a process-wide singleton that production
// code never removes.

namespace ov_ffi::runtime::testing {

// Drops the installed engine (closing its database) and clears a poisoned
// lock, as if the process had just started. Must not be called while any
// thread uses the engine.
void reset_engine_for_tests();

// Runs `body` holding the engine lock, as an operation would; an exception
// from it unwinds through the lock and poisons it. Nothing runs when the lock
// cannot be taken.
void hold_engine_lock(void (*body)());

}  // namespace ov_ffi::runtime::testing
