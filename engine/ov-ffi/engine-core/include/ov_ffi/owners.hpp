#pragma once
// The running and installed owners the native side observes for the engine.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

// Owner observations from the native side.
// Replaces the engine's running-owner observation with `names` (an array of
// 1 to 1024-byte texts, at most 4096); a refused submission leaves none.
Outcome<void> submit_running_owners(const nlohmann::json& names);
// The bundle identifiers that the scan's application-cache findings point at.
Outcome<std::vector<std::string>> installed_owner_candidates(std::string_view job_id);
// Replaces the scan's installed owners, reclassifies its application-cache
// findings and records a "policyUpdated" event.
Outcome<void> submit_installed_owners(std::string_view job_id, const std::vector<std::string>& identifiers);

}  // namespace ov_ffi::runtime
