/*
 * Guards the process's single engine with one mutex and a poison flag. Operations enter through
 * take_engine, which refuses a poisoned or empty slot and otherwise hands out an EngineLock that
 * keeps the mutex until it is destroyed. The flag is set when an exception unwinds through that
 * lock, and only the test reset clears it.
 */
#include <exception>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/held_ends.hpp"
#include "ov_ffi/testing.hpp"
#include "platform/process/process.hpp"

namespace ov_ffi::runtime {

EngineSlot& engine_slot() {
    // never destroyed: worker threads may still take the lock while the
    // process exits, and the engine has no shutdown step
    static EngineSlot* slot = new EngineSlot;
    return *slot;
}

EngineLock::EngineLock(std::unique_lock<std::mutex> lock, Engine* engine) noexcept
    : lock_(std::move(lock)), engine_(engine), unwinding_at_entry_(std::uncaught_exceptions()) {}

// Compared with the count at entry, not with zero: a lock taken during an unwinding starts at 1
// and poisons only at 2. The flag is written before lock_ releases the mutex, and a moved-from
// lock owns nothing, so it never poisons.
EngineLock::~EngineLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) engine_slot().poisoned = true;
}

Outcome<EngineLock> LockAccess::lock_slot() {
    EngineSlot& slot = engine_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.poisoned) return std::unexpected(std::string(kLockPoisoned));
    return EngineLock(std::move(lock), slot.engine ? &*slot.engine : nullptr);
}

Outcome<EngineLock> take_engine() {
    auto lock = LockAccess::lock_slot();
    if (!lock) return lock;
    Engine* engine = LockAccess::engine_of(*lock);
    if (!engine) return std::unexpected(std::string(kNotInitialized));
    // an end the disk refused goes first, before anything else can write
    if (!engine->scan_jobs.held_ends.empty()) store_held_ends(*engine);
    return lock;
}

// Takes the mutex itself, so the calling thread must not hold an EngineLock; in contained the
// unwinding has already released it.
bool lock_poisoned() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    return slot.poisoned;
}

namespace testing {

void reset_engine_for_tests() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    slot.engine.reset();
    slot.poisoned = false;
}

Outcome<void> install_engine_for_tests(std::string_view database_path) {
    platform::process::ignore_broken_pipes();
    return contained([&] { return install_engine(database_path, nullptr); });
}

// An exception from the body poisons the engine; a body that takes the engine again would
// deadlock.
void hold_engine_lock(void (*body)()) {
    auto lock = take_engine();
    if (lock) body();
}

ov_store::Store* engine_store_for_tests() {
    EngineSlot& slot = engine_slot();
    return slot.engine ? &slot.engine->store : nullptr;
}

bool set_engine_home_for_tests(std::string home) {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.engine) return false;
    slot.engine->home = std::move(home);
    return true;
}

}  // namespace testing

}  // namespace ov_ffi::runtime
