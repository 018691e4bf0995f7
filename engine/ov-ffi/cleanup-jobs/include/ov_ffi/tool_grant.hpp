#pragma once
// The two engine-lock holds of an owning-tool run, apart so that each can be
// measured on its own.

#include <set>
#include <string>
#include <string_view>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/tool_cleanup.hpp"

namespace ov_ffi::runtime {

// What the first hold hands to the run without the lock.
struct ToolGrant {
    tool_cleanup::ToolCleanupIntent intent;
    std::set<std::string> running_owners;
    ov_scan::Cancellation flag;
    policy_environment::ToolCandidates candidates;
    tool_cleanup::ToolRunLimits limits;
};

// First hold: checks the job and its journal, takes the running-owner
// observation and registers the job's cancellation flag.
Outcome<ToolGrant> grant_tool_run(Engine& engine, std::string_view job_id);

// Without the lock: the last checks, the tool, and what it left.
tool_cleanup::ToolExecution run_granted_tool(const ToolGrant& grant);

// Second hold: releases the flag and records the outcome; answers the receipt.
Outcome<nlohmann::json> end_tool_run(Engine& engine, const ToolGrant& grant,
                                     const tool_cleanup::ToolExecution& execution);

}  // namespace ov_ffi::runtime
