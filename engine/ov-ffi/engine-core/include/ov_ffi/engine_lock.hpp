#pragma once
// The process-wide engine slot behind the engine lock, and lock access.

#include <mutex>
#include <optional>

#include "ov_ffi/engine_state.hpp"

namespace ov_ffi::runtime {

struct EngineSlot {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    std::optional<Engine> engine;
};

EngineSlot& engine_slot();

// Puts the jobs an earlier run left unfinished in order, before the engine
// is installed on the store.
using SettleJobs = Outcome<void> (*)(const ov_store::Store& store);

// Opens (or creates) the database with its parent folders and installs the
// engine on it, `settle` run first when given; the same path again succeeds
// without doing anything, another path is refused. Exceptions pass through.
Outcome<void> install_engine(std::string_view database_path, SettleJobs settle);

struct LockAccess {
    // The lock alone, for initialize, which runs before there is an engine.
    static Outcome<EngineLock> lock_slot();
    static Engine* engine_of(const EngineLock& lock) { return lock.engine_; }
    static void bind(EngineLock& lock, Engine* engine) { lock.engine_ = engine; }
};

}  // namespace ov_ffi::runtime

namespace ov_ffi::runtime {

inline constexpr std::string_view kInternalFailure = "Internal engine failure";

bool lock_poisoned();

// Keeps exceptions inside the component: an operation that failed abnormally
// answers the poisoned-lock text when it held the lock (the unwinding
// poisoned it), and the internal-failure text otherwise.
template <class F>
auto contained(F&& operation) noexcept -> decltype(operation()) {
    try {
        return operation();
    } catch (...) {
        return std::unexpected(std::string(lock_poisoned() ? kLockPoisoned : kInternalFailure));
    }
}

}  // namespace ov_ffi::runtime
