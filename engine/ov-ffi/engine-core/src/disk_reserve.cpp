#include "ov_ffi/disk_reserve.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <charconv>
#include <limits>

#include "ov_ffi/engine_state.hpp"
#include "platform/fs/fs.hpp"

namespace ov_ffi::runtime {

namespace {

// Decimal units, as the system's own size labels count them.
std::string size_text(std::uint64_t bytes) {
    const bool gigabytes = bytes >= 1'000'000'000;
    const std::uint64_t tenths = bytes / (gigabytes ? 100'000'000 : 100'000);
    std::string text = std::to_string(tenths / 10);
    if (tenths < 100 && tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + (gigabytes ? " GB" : " MB");
}

}  // namespace

std::uint64_t disk_reserve_bytes() {
    const char* set = ::getenv("TARNWELL_DISK_RESERVE_MB");
    if (!set || !*set) return kDefaultDiskReserveBytes;
    const std::string_view text(set);
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (error != std::errc() || end != text.data() + text.size()) return kDefaultDiskReserveBytes;
    if (mebibytes > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
    return mebibytes << 20;
}

std::string disk_reserve_message(std::string_view work, std::uint64_t available_bytes) {
    return "The " + std::string(work) + " stopped because only " + size_text(available_bytes) +
           " is free on the disk that holds tarnwell's database, and tarnwell keeps room free there for cleanups "
           "and for the rest of the system. What was found so far is kept: clean some of it up, or free space "
           "another way, then scan again to finish.";
}

Outcome<void> keep_disk_reserve(const Engine& engine, std::string_view work) {
    const std::uint64_t reserve = disk_reserve_bytes();
    if (reserve == 0) return {};
    auto space = platform::fs::volume_space(AT_FDCWD, engine.storage_dir);
    if (!space || space->available_bytes >= reserve) return {};
    return std::unexpected(disk_reserve_message(work, space->available_bytes));
}

}  // namespace ov_ffi::runtime
