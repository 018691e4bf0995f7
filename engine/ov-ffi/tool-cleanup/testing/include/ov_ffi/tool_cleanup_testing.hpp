#pragma once
// For tests only: a stop inside the outcome's two writes, where a crash
// leaves the finding updated and the job still running.

namespace ov_ffi::tool_cleanup::testing {

// Called by finish_tool_cleanup after the finding was saved and before the
// job ends; none by default. Set only while no tool run is in progress.
void set_after_finding_update(void (*hook)());

}  // namespace ov_ffi::tool_cleanup::testing
