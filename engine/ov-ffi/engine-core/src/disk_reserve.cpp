#include "ov_ffi/disk_reserve.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/testing.hpp"
#include "platform/fs/fs.hpp"

namespace ov_ffi::runtime {

namespace {

constexpr const char* kReserveVariable = "TARNWELL_DISK_RESERVE_MB";

std::mutex g_queued_space_mutex;
std::deque<std::uint64_t> g_queued_space;

std::optional<std::uint64_t> queued_free_space() {
    std::lock_guard lock(g_queued_space_mutex);
    if (g_queued_space.empty()) return std::nullopt;
    const std::uint64_t bytes = g_queued_space.front();
    g_queued_space.pop_front();
    return bytes;
}

// `bytes` in `unit`s, with one decimal below ten of them; `up` rounds up, so
// that room the user must keep is never shown short of what it is.
std::string decimal_text(std::uint64_t bytes, std::uint64_t unit, std::string_view name, bool up = false) {
    const std::uint64_t tenth = unit / 10;
    std::uint64_t tenths = bytes / tenth + (up && bytes % tenth != 0);
    if (up && tenths >= 100 && tenths % 10 != 0) tenths += 10 - tenths % 10;
    std::string text = std::to_string(tenths / 10);
    // appended piece by piece: g++ 12 takes "." + to_string() for an overlap
    if (tenths < 100 && tenths % 10 != 0) {
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
    }
    text += ' ';
    text.append(name);
    return text;
}

// Decimal units, as the system's own size labels count them.
std::string size_text(std::uint64_t bytes, bool up = false) {
    return bytes >= 1'000'000'000 ? decimal_text(bytes, 1'000'000'000, "GB", up)
                                  : decimal_text(bytes, 1'000'000, "MB", up);
}

std::optional<std::uint64_t> reserve_from(std::string_view text) {
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (error == std::errc::result_out_of_range && end == text.data() + text.size())
        return std::numeric_limits<std::uint64_t>::max();
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (mebibytes > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
    return mebibytes << 20;
}

// The reserve the variable sets; none when it is unset, or not a number,
// which is named once on standard error: the default holds then.
std::optional<std::uint64_t> reserve_setting() {
    const char* set = ::getenv(kReserveVariable);
    if (!set) return std::nullopt;
    if (auto bytes = reserve_from(set)) return bytes;
    // checked before every batch: one line per process is enough to notice
    static std::atomic<bool> named{false};
    if (!named.exchange(true)) {
        const std::string line = "tarnwell: " + std::string(kReserveVariable) + "=\"" + set +
                                 "\" is not a whole number of MiB; the default reserve is used (" +
                                 std::to_string(kReserveFloorBytes >> 20) + " MiB and " +
                                 std::to_string(kCleanupBytesPerItem >> 10) +
                                 " KiB for each item a scan found that a cleanup could take, up to " +
                                 std::to_string(kDefaultDiskReserveBytes >> 20) + " MiB)\n";
        std::fputs(line.c_str(), stderr);
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t disk_reserve_bytes() { return reserve_setting().value_or(kDefaultDiskReserveBytes); }

std::uint64_t scan_disk_reserve_bytes(std::uint64_t cleanable) {
    if (auto set = reserve_setting()) return *set;
    return kReserveFloorBytes + std::min(cleanable, kCleanupItemsReserved) * kCleanupBytesPerItem;
}

std::string disk_reserve_message(std::string_view work, ReserveShortfall shortfall, StopKept kept) {
    const bool found = kept != StopKept::nothing;
    std::string text = "The " + std::string(work) + " stopped " + (found ? "" : "before it stored anything ") +
                       "because only " + size_text(shortfall.available) +
                       " is free on the disk that holds tarnwell's database";
    if (shortfall.reserve != 0)
        text += ", and tarnwell keeps " + size_text(shortfall.reserve, true) +
                " free there for cleanups and for the rest of the system";
    text += ". A scan needs about " + decimal_text(kScanBytesPerFile, 1'000, "KB") +
            " more there for each file it checks. ";
    switch (kept) {
        case StopKept::cleanable:
            text += "What was found so far is kept: clean some of it up, or free space another way, then scan again "
                    "to finish.";
            break;
        case StopKept::not_cleanable:
            text += "What was found so far is kept for review, but cannot be cleaned up from this scan: free space "
                    "on that disk, then scan again.";
            break;
        case StopKept::nothing: text += "Nothing was found yet: free space on that disk, then scan again."; break;
    }
    return text;
}

std::optional<std::uint64_t> database_free_bytes(const Engine& engine) {
    if (auto queued = queued_free_space()) return queued;
    auto space = platform::fs::volume_space(AT_FDCWD, engine.storage_dir);
    // a file system without statfs answers 0 in every field: a volume of no
    // bytes is one whose space could not be read
    if (!space || space->total_bytes == 0) return std::nullopt;
    return space->available_bytes;
}

std::optional<ReserveShortfall> below_disk_reserve(const Engine& engine, std::optional<std::string_view> scan_job) {
    std::uint64_t reserve = disk_reserve_bytes();
    if (reserve == 0) return std::nullopt;
    const std::optional<std::uint64_t> available = database_free_bytes(engine);
    if (!available || *available >= reserve) return std::nullopt;
    if (scan_job) {
        // counted only when space is short; unread, the whole reserve holds
        auto cleanable = engine.store.actionable_finding_count(*scan_job);
        reserve = scan_disk_reserve_bytes(cleanable ? *cleanable : kCleanupItemsReserved);
        if (*available >= reserve) return std::nullopt;
    }
    return ReserveShortfall{*available, reserve};
}

namespace testing {
void queue_free_space_for_tests(std::vector<std::uint64_t> bytes) {
    std::lock_guard lock(g_queued_space_mutex);
    g_queued_space.assign(bytes.begin(), bytes.end());
}
}  // namespace testing

}  // namespace ov_ffi::runtime
