#pragma once
// What "memory is short" means on Linux: tasks stalled waiting for memory
// (the pressure file's "full" line: every task of the group stalled at once)
// while little memory is left to give. Either alone is no pressure: a busy
// machine stalls briefly on reclaim with gigabytes free, and a cgroup full of
// page cache has nothing available yet loses no time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/system.hpp"

namespace platform::system {

// Memory that could still be had, out of what the group may use.
struct MemoryRoom {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};

// The thresholds: the share of the last 10 seconds in which every task was
// stalled on memory, in percent, and the share of memory left, in percent.
inline constexpr double kWarningStall = 1.0;
inline constexpr double kWarningRoom = 10.0;
inline constexpr double kCriticalStall = 10.0;
inline constexpr double kCriticalRoom = 5.0;

// "full avg10=" of a pressure file's text, in percent.
std::optional<double> full_stall_of(std::string_view pressure_text);

// MemAvailable out of MemTotal from the text of /proc/meminfo.
std::optional<MemoryRoom> room_of_meminfo(std::string_view meminfo_text);

// The room left under a cgroup's memory limit: the limit less what the group
// uses (v2: memory.max and memory.current; v1: memory.limit_in_bytes and
// memory.usage_in_bytes). None when the folder sets no limit.
std::optional<MemoryRoom> room_of_cgroup(const std::string& folder);

// Warning or critical when memory is really short by the thresholds above.
std::optional<MemoryPressure> judge_memory(double full_stall, MemoryRoom room);

// Where this process's memory runs out first: the nearest cgroup above it
// with a memory limit (v2 under `cgroup_root`, or the v1 memory hierarchy
// under `cgroup_root`/memory) and the pressure file that counts its tasks.
struct MemoryGroup {
    std::string limit_folder;
    std::string pressure_file;
};
std::optional<MemoryGroup> limited_group_of(std::string_view proc_self_cgroup, const std::string& cgroup_root);

// Hands the heap's free pages back to the system. The allocator keeps what a
// large answer freed (in every thread's arena) for reuse, so without this the
// resident size stays at its peak long after the answer is gone.
void return_free_memory() noexcept;

// Caps the heap's arenas. By default every thread that meets a busy arena gets
// one of its own, up to eight per core, and each keeps what its thread freed:
// a program whose findings arrive on pool threads holds tens of megabytes
// that way. Call before the program's threads start.
void limit_heap_arenas(int arenas) noexcept;

}  // namespace platform::system
