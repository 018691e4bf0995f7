#pragma once
// The free space a scan never writes into: room for the cleanup's own
// records and for the rest of the system, on the volume of the database.

#include <cstdint>
#include <string>
#include <string_view>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

struct Engine;

inline constexpr std::uint64_t kDefaultDiskReserveBytes = std::uint64_t{256} << 20;

// The reserve in bytes: TARNWELL_DISK_RESERVE_MB (MiB, decimal digits only)
// when set, 256 MiB otherwise.
std::uint64_t disk_reserve_bytes();

// What the user reads when `work` ("scan", "photo scan") stops at the reserve.
std::string disk_reserve_message(std::string_view work, std::uint64_t available_bytes);

// Refuses, with that sentence, a write that grows with the user's data
// while the database's volume has less free space than the reserve. A
// volume whose space cannot be read is let through: the store still
// reports a disk that is really full.
Outcome<void> keep_disk_reserve(const Engine& engine, std::string_view work = "scan");

}  // namespace ov_ffi::runtime
