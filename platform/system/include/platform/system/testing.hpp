/*
 * Stands in for the machine's conditions in tests. Subscriptions go into one listener list per
 * kind of event, and the setters and event methods fire the matching list before they return, so a
 * test sees the effects at once. Only the thermal state and the version are stored; sleep, wake
 * and memory pressure are passed on and not kept.
 */
#pragma once
// A system whose conditions a test sets; each change fires on the calling
// thread like the real sources do on theirs.

#include <atomic>
#include <mutex>

#include "platform/system/system.hpp"
#include "platform/system/listeners.hpp"

namespace platform::system {

class FakeSystem final : public SystemEvents {
public:
    ThermalState thermal_state() override { return thermal_.load(); }
    Subscription on_thermal_change(std::function<void()> callback) override {
        return thermal_listeners_.add(std::move(callback));
    }
    Subscription on_will_sleep(std::function<void()> callback) override {
        return sleep_listeners_.add(std::move(callback));
    }
    Subscription on_did_wake(std::function<void()> callback) override {
        return wake_listeners_.add(std::move(callback));
    }
    Subscription on_memory_pressure(std::function<void(MemoryPressure)> callback) override {
        return pressure_listeners_.add(std::move(callback));
    }
    SystemVersion version() override {
        std::lock_guard guard(mutex_);
        return version_;
    }

    void set_thermal_state(ThermalState state) {
        // Stored before firing, because the callbacks get no argument and read the new state
        // through thermal_state(). Setting the same state again fires too.
        thermal_.store(state);
        thermal_listeners_.fire();
    }
    void will_sleep() { sleep_listeners_.fire(); }
    void did_wake() { wake_listeners_.fire(); }
    void memory_pressure(MemoryPressure level) { pressure_listeners_.fire(level); }
    // Notifies nobody; the new version shows at the next version() call.
    void set_version(SystemVersion version) {
        std::lock_guard guard(mutex_);
        version_ = version;
    }
    // Lets a test check that subscriptions were released, as the sum falls when one is reset.
    std::size_t listener_count() const {
        return thermal_listeners_.size() + sleep_listeners_.size() + wake_listeners_.size() +
               pressure_listeners_.size();
    }

private:
    std::atomic<ThermalState> thermal_{ThermalState::nominal};
    std::mutex mutex_;
    SystemVersion version_{};
    Listeners<> thermal_listeners_;
    Listeners<> sleep_listeners_;
    Listeners<> wake_listeners_;
    Listeners<MemoryPressure> pressure_listeners_;
};

}  // namespace platform::system
