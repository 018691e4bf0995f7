#pragma once
// The free space a scan never writes into: room for the cleanup's own
// records and for the rest of the system, on the volume of the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov_ffi::runtime {

struct Engine;

// Room for a scan's last batch and its end (under 7 MB at 100,000 files)
// and then a cleanup of 20,000 items with its receipts and its full restore,
// which grow the database and its journal by up to about 120 MB with 8 KiB
// pages, 130 MB with 2 KiB ones and 160 MB with 4 KiB ones
// (bench/store_disk_cost.sh in engine/ov-ffi/runtime), and a margin.
inline constexpr std::uint64_t kDefaultDiskReserveBytes = std::uint64_t{192} << 20;

// About how much the database grows for each file a scan checks; the stop's
// sentence tells the user so, that they know how much to free.
inline constexpr std::uint64_t kScanBytesPerFile = 10'000;

// The reserve in bytes: TARNWELL_DISK_RESERVE_MB (MiB, decimal digits only)
// when set, kDefaultDiskReserveBytes otherwise. A value that is not such a
// number is named once on standard error and the default used.
std::uint64_t disk_reserve_bytes();

// What the user reads when `work` ("scan", "photo scan") stops at the
// reserve; `kept` says whether it had stored anything by then.
std::string disk_reserve_message(std::string_view work, std::uint64_t available_bytes, bool kept);

// The free bytes of the database's volume when they are below the reserve.
// A volume whose space cannot be read is let through: the store still
// reports a disk that is really full.
std::optional<std::uint64_t> below_disk_reserve(const Engine& engine);

}  // namespace ov_ffi::runtime
