#pragma once
// The engine state a cleanup preparation runs on: the live scan's approved
// roots, home and history folders, and the running-owner observation that the
// preparation spends.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/runtime.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::runtime {

inline constexpr std::string_view kScanAuthorityUnavailable = "Scan authority unavailable; prepare a new scan";

struct CleanupAuthority {
    const ov_store::Store& store;
    const std::vector<std::string>& approved_roots;
    const std::string& home;
    const std::string& history;
    const std::set<std::string>& running_owners;  // taken out of the engine for this call
};

using CleanupStep = std::function<Outcome<std::string>(const CleanupAuthority&)>;

// Under the engine lock: the live scan context of `scan_job_id` (a scan known
// only to the store has none), then the running-owner observation, which is
// spent from here on whatever `step` answers; `step` runs with the lock held.
Outcome<std::string> with_cleanup_authority(std::string_view scan_job_id, const CleanupStep& step);

namespace testing {

// A live scan context as scan start registers one, for tests of the
// operations that need scan authority.
Outcome<void> install_scan_for_tests(std::string_view job_id, std::vector<std::string> roots, std::string home,
                                     std::string history);
// Runs `use` on the engine's store under the engine lock.
Outcome<void> with_store_for_tests(const std::function<void(const ov_store::Store&)>& use);

}  // namespace testing

}  // namespace ov_ffi::runtime
