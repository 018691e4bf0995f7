#pragma once
// The free space a scan never writes into: room for the cleanup's own
// records and for the rest of the system, on the volume of the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov_ffi::runtime {

struct Engine;

// What a scan keeps free whatever it found: its last batch and its end
// (under 7 MB at 100,000 files) and room for the rest of the system.
inline constexpr std::uint64_t kReserveFloorBytes = std::uint64_t{32} << 20;

// What one item of a cleanup, its receipt and its full restore add to the
// database and its journal at their largest: a cleanup of 20,000 items took
// up to about 120 MB with 8 KiB pages, 130 MB with 2 KiB ones and 160 MB
// with 4 KiB ones (bench/store_disk_cost.sh in engine/ov-ffi/runtime).
inline constexpr std::uint64_t kCleanupBytesPerItem = std::uint64_t{8} << 10;

// The largest cleanup the reserve keeps room for.
inline constexpr std::uint64_t kCleanupItemsReserved = 20'000;

// The reserve of a scan that found that many items, and of a photo scan.
inline constexpr std::uint64_t kDefaultDiskReserveBytes =
    kReserveFloorBytes + kCleanupItemsReserved * kCleanupBytesPerItem;

// About how much the database grows for each file a scan checks; the stop's
// sentence tells the user so, that they know how much to free.
inline constexpr std::uint64_t kScanBytesPerFile = 10'000;

// The reserve in bytes: TARNWELL_DISK_RESERVE_MB (MiB, decimal digits only)
// when set, kDefaultDiskReserveBytes otherwise. A value that is not such a
// number is named once on standard error and the default used.
std::uint64_t disk_reserve_bytes();

// The reserve of a scan that has stored `cleanable` findings a cleanup could
// take: room for their cleanup and its restore, not for a cleanup it cannot
// have, so that a user short of space can still scan a small folder. The
// setting, when it is a number, holds for every scan alike; any other value
// leaves this default.
std::uint64_t scan_disk_reserve_bytes(std::uint64_t cleanable);

// The volume's free bytes and the reserve they fell below.
struct ReserveShortfall {
    std::uint64_t available = 0;
    std::uint64_t reserve = 0;
};

// What a stopped job had stored, as its sentence may promise it.
enum class StopKept {
    nothing,
    cleanable,      // the job ends completed: what it found can be cleaned up
    not_cleanable,  // the job could not end completed: kept for review only
};

// What the user reads when `work` ("scan", "photo scan") stops at the
// reserve, or on a disk that refused a write as full (a shortfall whose
// reserve is 0 leaves the reserve unnamed).
std::string disk_reserve_message(std::string_view work, ReserveShortfall shortfall, StopKept kept);
inline std::string disk_reserve_message(std::string_view work, ReserveShortfall shortfall, bool kept) {
    return disk_reserve_message(work, shortfall, kept ? StopKept::cleanable : StopKept::nothing);
}

// The free bytes of the database's volume; none when they cannot be read,
// or when the volume reads as 0 bytes in all (a file system without statfs).
std::optional<std::uint64_t> database_free_bytes(const Engine& engine);

// The shortfall when the database's volume has less free space than the
// reserve (of the scan `scan_job` when one is named, the whole one
// otherwise). A volume whose space cannot be read is let through, and so is
// one that reads as 0 bytes in all (a file system without statfs answers so):
// the store still reports a disk that is really full.
std::optional<ReserveShortfall> below_disk_reserve(const Engine& engine,
                                                   std::optional<std::string_view> scan_job = std::nullopt);

}  // namespace ov_ffi::runtime
