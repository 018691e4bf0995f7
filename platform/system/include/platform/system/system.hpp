#pragma once
// System conditions that long native jobs yield to: the thermal state, the
// machine going to sleep and waking, memory pressure, and the system version
// the analysis revisions are chosen by. A source the machine lacks never
// fires; callbacks run on the thread that noticed the change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::system {

// Ordered like the process thermal states the rest of the system knows.
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3 };

enum class MemoryPressure { warning, critical };

struct SystemVersion {
    int major = 14;
    int minor = 0;
    int patch = 0;
    friend bool operator==(const SystemVersion&, const SystemVersion&) = default;
    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};

// "major", "major.minor" or "major.minor.patch" with decimal parts, else none.
std::optional<SystemVersion> parse_version(std::string_view text);

// Keeps one callback registered; destroying it removes the callback. A call
// already under way may still finish after the removal.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}
    Subscription(Subscription&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (auto remove = std::exchange(remove_, nullptr)) remove();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

class SystemEvents {
public:
    virtual ~SystemEvents() = default;
    virtual ThermalState thermal_state() = 0;
    // Called after the thermal state changed; read it with thermal_state().
    virtual Subscription on_thermal_change(std::function<void()> callback) = 0;
    virtual Subscription on_will_sleep(std::function<void()> callback) = 0;
    virtual Subscription on_did_wake(std::function<void()> callback) = 0;
    virtual Subscription on_memory_pressure(std::function<void(MemoryPressure)> callback) = 0;
    virtual SystemVersion version() = 0;
};

struct LinuxSystemOptions {
    std::string thermal_root = "/sys/class/thermal";
    // The pressure file whose "full" stall is watched, and where the room
    // left is read: the machine's meminfo, and a cgroup's limit when the
    // process runs under one (shared_system finds it).
    std::string pressure_file = "/proc/pressure/memory";
    std::string meminfo_file = "/proc/meminfo";
    std::string memory_limit_folder = {};
    // How often the pressure file is read where the kernel sets no trigger
    // on it (an older kernel, an unprivileged user, a recorded file).
    std::chrono::milliseconds pressure_interval{2000};
    // Thermal zones have no change notification worth relying on: they are read
    // at this interval while someone listens.
    std::chrono::milliseconds thermal_interval{5000};
    bool watch_sleep = true;  // logind's PrepareForSleep on the system bus
    // TARNWELL_SYSTEM_VERSION when set and valid, else this.
    SystemVersion version{};
};

// The real conditions of this machine. Its threads start with the first
// subscription of each kind and stop when the object is destroyed.
std::shared_ptr<SystemEvents> make_linux_system(LinuxSystemOptions options = {});

// One instance shared by the whole process.
std::shared_ptr<SystemEvents> shared_system();

// The state the thermal zones under `root` are in: each zone's temperature
// against its trip points (active: fair, passive: serious, hot or critical:
// critical); the hottest zone wins. No readable zone is nominal.
ThermalState thermal_state_of_zones(const std::string& root);

}  // namespace platform::system
