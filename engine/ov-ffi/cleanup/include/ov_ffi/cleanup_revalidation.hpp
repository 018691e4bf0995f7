#pragma once
// The last proof before a native Trash move: everything the plan relied on,
// read again from the disk and the store at the moment of the move.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ov_ffi/cleanup.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/identity.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::cleanup {

// A tree snapshot as the journal records it: times in nanoseconds, no flags.
ov_store::Snapshot store_snapshot(const ov_scan::TreeSnapshot& snapshot);

// Proves the pending entry `entry_id` may be moved now: its job runs, the
// source is unprotected and byte for byte as planned, its folders and Trash
// folder are the recorded ones, no owner runs, its duplicate keeper or
// reviewed photo group still holds, the destination is free and the store
// still authorises the move. Reads only; changes nothing.
Outcome<void> revalidate_entry(const ov_store::Store& store, std::string_view entry_id, const std::string& home,
                               const std::string& history, const std::set<std::string>& running_owners);

}  // namespace ov_ffi::cleanup
