#pragma once
// What a move or restore checks on disk against what was recorded: the
// ancestors of a cleanup entry, and what is at a path now.

#include <cstdint>
#include <string_view>

#include "ov_ffi/outcome.hpp"
#include "ov_store/identity.hpp"

namespace ov_store {
struct CleanupEntry;
}

namespace ov_ffi::runtime {

inline constexpr std::string_view kAncestorChanged = "Recorded cleanup ancestor changed";

// The recorded ancestors of `entry`, then its Trash parent, are still the
// same non-dataless directories (device, inode and mode).
Outcome<void> check_parents(const ov_store::CleanupEntry& entry);

// What is at `path` now: present with its snapshot (the Trash side judged as
// recovery contents), missing when the nearest existing ancestor is on
// `expected_device`, unavailable when it is on another one or none exists,
// undetermined when something could not be read.
ov_store::Presence presence(std::string_view path, std::uint64_t expected_device, bool trash_side);

}  // namespace ov_ffi::runtime
