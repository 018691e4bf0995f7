#pragma once
// For tests only: a stop inside the move-time proof, after the source's
// snapshot and rehash (which take seconds for a large item) and before the
// Trash destination is read, where the disk may change meanwhile.

namespace ov_ffi::cleanup::testing {

// Called by revalidate_entry once the source and its keeper or photo group
// have been proven and before the destination is read; none by default.
void set_before_destination_read(void (*hook)());

}  // namespace ov_ffi::cleanup::testing
