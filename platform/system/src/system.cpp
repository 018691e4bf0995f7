/*
 * Watches a Linux machine for heat, sleep and memory pressure and tells subscribers through one
 * listener list per kind of event. The first subscription to a source starts its watcher thread,
 * which fires that list; later ones reuse the thread. Heat is polled from sysfs, sleep comes as a
 * signal over the system bus, and memory is judged from the pressure file together with the room
 * left. The destructor sets a flag, wakes the watchers through a condition variable and an
 * eventfd, and joins them before any member goes away.
 */
#include "platform/system/system.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/system/listeners.hpp"
#include "platform/system/memory.hpp"

namespace platform::system {

// Takes one to three decimal numbers joined by dots and leaves absent ones at zero, so "12.3"
// becomes 12, 3, 0. Each turn of the loop must begin on a digit, which is why a trailing dot
// fails: the turn after it starts at the end of the text.
std::optional<SystemVersion> parse_version(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t count = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        // The digit test also keeps out a minus sign, which from_chars would accept. A count of 3
        // here means a third dot was just passed.
        if (count == 3 || at == end || *at < '0' || *at > '9') return std::nullopt;
        const auto [next, error] = std::from_chars(at, end, parts[count]);
        // Digits that do not fit an int end here as out of range.
        if (error != std::errc{}) return std::nullopt;
        ++count;
        at = next;
        if (at == end) break;
        if (*at != '.') return std::nullopt;
        ++at;
    }
    return SystemVersion{parts[0], parts[1], parts[2]};
}

namespace {

// Returns at most `limit` bytes and silently cuts off the rest. An empty file gives an empty
// string; nullopt means that opening or reading failed.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 256) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t have = 0;
    ssize_t got = 0;
    while (have < limit && (got = ::read(fd, text.data() + have, limit - have)) > 0) have += static_cast<std::size_t>(got);
    ::close(fd);
    // `got` still holds the last read's result: zero at end of file, positive if the limit was
    // filled, negative on error. After an error the part already read is dropped.
    if (got < 0) return std::nullopt;
    text.resize(have);
    return text;
}

// Trailing newlines and spaces are trimmed first, because sysfs values end in a newline that the
// whole-text check below would reject.
std::optional<long long> read_number(const std::string& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    long long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must use up the whole text, so "12x" fails as an empty file does.
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Names come in directory order, unsorted. A folder that cannot be opened looks the same as one
// without matches.
std::vector<std::string> entries_named(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        // The view points into the entry, which the next readdir may overwrite, so a match is
        // copied into its own string.
        std::string_view name(entry->d_name);
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Gives the most severe state whose trip point the zone has reached. At 85000, with active at
// 60000, passive at 80000 and hot at 95000, the first two are reached and the result is serious. A
// zone without a readable temperature counts as nominal.
ThermalState state_of_zone(const std::string& zone) {
    const auto temperature = read_number(zone + "/temp");
    if (!temperature) return ThermalState::nominal;
    auto state = ThermalState::nominal;
    for (const auto& name : entries_named(zone, "trip_point_")) {
        constexpr std::string_view suffix = "_type";
        if (!std::string_view(name).ends_with(suffix)) continue;
        // "trip_point_0_type" loses its last five characters, and the stem "trip_point_0" then
        // leads to both the type and the temperature file.
        const std::string stem = zone + "/" + name.substr(0, name.size() - suffix.size());
        auto type = read_small_file(stem + "_type");
        const auto trip = read_number(stem + "_temp");
        // Unused trip points read 0 or less on many machines.
        if (!type || !trip || *trip <= 0 || *temperature < *trip) continue;
        while (!type->empty() && type->back() == '\n') type->pop_back();
        // A type not named below stays nominal and so cannot raise the result.
        ThermalState reached = ThermalState::nominal;
        if (*type == "critical" || *type == "hot") reached = ThermalState::critical;
        else if (*type == "passive") reached = ThermalState::serious;
        else if (*type == "active") reached = ThermalState::fair;
        // Taking the maximum relies on the enumerators rising with severity; reordering them would
        // break this.
        state = std::max(state, reached);
    }
    return state;
}

// Wakes a watcher thread out of poll when the owner goes away.
class StopSignal {
public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Nothing reads the counter back, so the descriptor stays readable and one call stops every
    // watcher that polls it, even one that polls later.
    void raise() {
        const std::uint64_t one = 1;
        if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

class LinuxSystem final : public SystemEvents {
public:
    // A version in the environment replaces the caller's, but only if it parses; otherwise the
    // caller's stays.
    explicit LinuxSystem(LinuxSystemOptions options) : options_(std::move(options)) {
        if (const char* text = std::getenv("TARNWELL_SYSTEM_VERSION")) {
            if (auto parsed = parse_version(text)) options_.version = *parsed;
        }
    }

    // The flag is set under the mutex so the thermal watcher cannot miss it between testing and
    // waiting, and so no thread starts afterwards. The last owner must not let go on a watcher
    // thread, since a thread cannot join itself.
    ~LinuxSystem() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        stop_.raise();
        for (auto* thread : {&thermal_thread_, &sleep_thread_, &pressure_thread_}) {
            if (thread->joinable()) thread->join();
        }
    }

    ThermalState thermal_state() override { return thermal_state_of_zones(options_.thermal_root); }

    // The listener is added before the thread starts, so the first change seen already reaches it.
    // Heat present when the watcher begins is its baseline and is not reported; thermal_state()
    // tells that.
    Subscription on_thermal_change(std::function<void()> callback) override {
        auto subscription = thermal_listeners_.add(std::move(callback));
        start_once(thermal_thread_, [this] { watch_thermal(); });
        return subscription;
    }
    // Shares its thread with on_did_wake, as one bus signal carries both events. With watch_sleep
    // off the subscription is still handed out, but nothing fires it.
    Subscription on_will_sleep(std::function<void()> callback) override {
        auto subscription = sleep_listeners_.add(std::move(callback));
        if (options_.watch_sleep) start_once(sleep_thread_, [this] { watch_sleep(); });
        return subscription;
    }
    Subscription on_did_wake(std::function<void()> callback) override {
        auto subscription = wake_listeners_.add(std::move(callback));
        if (options_.watch_sleep) start_once(sleep_thread_, [this] { watch_sleep(); });
        return subscription;
    }
    Subscription on_memory_pressure(std::function<void(MemoryPressure)> callback) override {
        auto subscription = pressure_listeners_.add(std::move(callback));
        start_once(pressure_thread_, [this] { watch_pressure(); });
        return subscription;
    }
    SystemVersion version() override { return options_.version; }

private:
    // A thread that has returned stays joinable until joined, so a watcher that gave up, for
    // instance for lack of a bus, is not started again.
    template <class Body>
    void start_once(std::thread& thread, Body body) {
        std::lock_guard guard(mutex_);
        if (!thread.joinable() && !stopping_) thread = std::thread(std::move(body));
    }

    // wait_for returns false when the interval runs out, which leads to another check, and true
    // once stopping_ is set, which ends the loop. Cooling down fires just as heating up does.
    void watch_thermal() {
        auto last = thermal_state();
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, options_.thermal_interval, [this] { return stopping_; })) {
            // Files are read and listeners fired without the lock. A callback that subscribes
            // reaches start_once, which takes the same mutex and would deadlock.
            lock.unlock();
            const auto now = thermal_state();
            if (now != last) {
                last = now;
                thermal_listeners_.fire();
            }
            lock.lock();
        }
    }

    static int on_prepare_for_sleep(sd_bus_message* message, void* context, sd_bus_error*) {
        // An int, not a bool, because sd-bus stores a boolean in an int. It is true before sleep
        // and false after waking.
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
        auto* self = static_cast<LinuxSystem*>(context);
        if (starting) self->sleep_listeners_.fire();
        else self->wake_listeners_.fire();
        return 0;
    }

    // No system bus (containers, CI) means no sleep notifications at all.
    void watch_sleep() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) return;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &on_prepare_for_sleep,
                                this) >= 0) {
            while (true) {
                int processed;
                // Drain the bus before polling: messages already queued inside it would not make
                // its descriptor readable.
                while ((processed = sd_bus_process(bus, nullptr)) > 0) {
                }
                if (processed < 0) break;
                pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                                 {stop_.fd(), POLLIN, 0}};
                // An interrupted poll leaves both revents at zero, so the loop simply goes round
                // again.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
                if (fds[1].revents) break;
            }
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }

    // The kernel wakes us when every task stalled on memory for 100 ms in 2 s
    // (a 2 s window is what it allows an unprivileged user); only then is
    // memory judged. A trigger needs the kernel's own file: a recorded one
    // is read at intervals instead.
    int open_trigger() const {
        // The trigger lives as long as this descriptor, which the caller must keep open while
        // polling and then close.
        const int fd = ::open(options_.pressure_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        struct statfs where {};
        constexpr char trigger[] = "full 100000 2000000";
        // The file system is checked before the write, since writing the trigger into an ordinary
        // recorded file would overwrite its contents.
        if (::fstatfs(fd, &where) != 0 ||
            (where.f_type != PROC_SUPER_MAGIC && where.f_type != static_cast<decltype(where.f_type)>(CGROUP2_SUPER_MAGIC)) ||
            ::write(fd, trigger, sizeof trigger) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Picks whichever is tighter by share, not by bytes: a machine with 40 % available and a group
    // with 5 % gives the group. If the machine's figures cannot be read, the group's answer
    // stands, even when empty.
    std::optional<MemoryRoom> memory_room() const {
        std::optional<MemoryRoom> room;
        if (auto text = read_small_file(options_.meminfo_file, 1 << 14)) room = room_of_meminfo(*text);
        if (options_.memory_limit_folder.empty()) return room;
        auto group = room_of_cgroup(options_.memory_limit_folder);
        if (!room || (group && static_cast<double>(group->available) / static_cast<double>(group->total) <
                                   static_cast<double>(room->available) / static_cast<double>(room->total)))
            return group;
        return room;
    }

    // No earlier level is remembered, so listeners hear again at each check while the shortage
    // lasts.
    void judge_pressure() {
        const auto text = read_small_file(options_.pressure_file);
        const auto stall = text ? full_stall_of(*text) : std::nullopt;
        const auto room = memory_room();
        if (!stall || !room) return;
        if (const auto level = judge_memory(*stall, *room)) pressure_listeners_.fire(*level);
    }

    void watch_pressure() {
        // No pressure file (no PSI in this kernel): the source never fires.
        if (!read_small_file(options_.pressure_file)) return;
        const int trigger = open_trigger();
        // With a trigger the poll waits without limit; without one the timeout itself is the
        // reading interval.
        const int timeout = trigger >= 0 ? -1 : static_cast<int>(options_.pressure_interval.count());
        while (true) {
            pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {trigger, POLLPRI, 0}};
            if (::poll(fds, trigger >= 0 ? 2 : 1, timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            // The monitor is gone (the cgroup went away): stop watching it.
            if (fds[1].revents & (POLLERR | POLLNVAL)) break;
            // A recorded file has no trigger and goes straight on to be judged after each timeout.
            if (trigger >= 0 && !(fds[1].revents & POLLPRI)) continue;
            judge_pressure();
        }
        if (trigger >= 0) ::close(trigger);
    }

    // Changed only in the constructor, so the watchers read it without the lock.
    LinuxSystemOptions options_;
    // Guards stopping_ and the starting of threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    StopSignal stop_;
    Listeners<> thermal_listeners_;
    Listeners<> sleep_listeners_;
    Listeners<> wake_listeners_;
    Listeners<MemoryPressure> pressure_listeners_;
    std::thread thermal_thread_;
    std::thread sleep_thread_;
    std::thread pressure_thread_;
};

}  // namespace

ThermalState thermal_state_of_zones(const std::string& root) {
    auto state = ThermalState::nominal;
    for (const auto& zone : entries_named(root, "thermal_zone")) state = std::max(state, state_of_zone(root + "/" + zone));
    return state;
}

std::shared_ptr<SystemEvents> make_linux_system(LinuxSystemOptions options) {
    return std::make_shared<LinuxSystem>(std::move(options));
}

// Built once, on first use, and kept by the static pointer until the program ends.
std::shared_ptr<SystemEvents> shared_system() {
    static const auto system = [] {
        LinuxSystemOptions options;
        // Under a memory limit the group runs short long before the machine does.
        if (const auto own = read_small_file("/proc/self/cgroup", 1 << 14)) {
            // Folder and pressure file are set together so that stall and room describe the same
            // group; without a limited group both keep their defaults.
            if (auto group = limited_group_of(*own, "/sys/fs/cgroup")) {
                options.memory_limit_folder = group->limit_folder;
                options.pressure_file = group->pressure_file;
            }
        }
        return make_linux_system(std::move(options));
    }();
    return system;
}

}  // namespace platform::system
