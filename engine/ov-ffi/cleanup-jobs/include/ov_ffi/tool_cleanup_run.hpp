#pragma once
// The run of an owning tool for a committed tool cleanup job.

#include <string>
#include <string_view>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

// Runs the owning tool of a committed tool cleanup job once: checks under the
// engine lock, the tool and the look at what it left without it, the outcome
// under the lock again. Answers the tool receipt's JSON text.
Outcome<std::string> execute_tool_cleanup_json(std::string_view job_id);

}  // namespace ov_ffi::runtime
