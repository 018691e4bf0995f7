#pragma once

#include <string>
#include <vector>

namespace ov_native {

// Sorts paths in place, stably, by the bytes of each path's NFC form, so
// canonically equal spellings sit together and ASCII sorts in byte order
// (capitals first); equal forms, and paths that are not UTF-8, order by
// their raw bytes. Tree snapshots visit the names of a folder in this order.
void sort_entries_for_snapshot(std::vector<std::string>& paths);

}  // namespace ov_native
