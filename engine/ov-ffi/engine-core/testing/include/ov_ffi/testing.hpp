#pragma once
// For tests only: the engine is a process-wide singleton that production
// code never removes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/outcome.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::runtime::testing {

// Drops the installed engine (closing its database) and clears a poisoned
// lock, as if the process had just started. Must not be called while any
// thread uses the engine.
void reset_engine_for_tests();

// Installs an engine on the database at `database_path` as initialize does,
// but without settling the jobs an earlier run left unfinished: for the job
// families' tests, which start on a fresh database.
Outcome<void> install_engine_for_tests(std::string_view database_path);

// Runs `body` holding the engine lock, as an operation would; an exception
// from it unwinds through the lock and poisons it. Nothing runs when the lock
// cannot be taken.
void hold_engine_lock(void (*body)());

// The installed engine's store, none before initialize; for single-threaded
// tests that arrange or read its records while no operation runs.
ov_store::Store* engine_store_for_tests();
// Replaces the installed engine's home; false when there is no engine.
bool set_engine_home_for_tests(std::string home);
// The free bytes that the next free-space reserve checks read in place of
// the volume's, one a check, in order; an empty list reads the volume again.
void queue_free_space_for_tests(std::vector<std::uint64_t> bytes);

}  // namespace ov_ffi::runtime::testing
