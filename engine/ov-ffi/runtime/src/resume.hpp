#pragma once
// The check of a paused scan's saved scope against the disk.

#include <string_view>

#include "ov_ffi/engine_state.hpp"
#include "ov_store/checkpoint.hpp"

namespace ov_ffi::runtime {

inline constexpr std::string_view kLacksAncestors = "Saved scope lacks ancestor authority; prepare a new scan";
inline constexpr std::string_view kScopeIncomplete = "Saved scan scope is incomplete";
inline constexpr std::string_view kProtectedRoot = "Protected saved scan root";
inline constexpr std::string_view kChainIncomplete = "Saved ancestor chain is incomplete";
inline constexpr std::string_view kRootReplaced = "Saved root was replaced or its access changed; prepare a new scan";
inline constexpr std::string_view kRootChanged = "Root changed during resumed access validation";
inline constexpr std::string_view kWorkerStopping = "The previous scan worker is still stopping; try again shortly";

// Every saved root is checked as preparation checks it, its parent chain must
// be the saved one, and the folder itself the saved folder; the answer is the
// resumed scan's context with the roots' fresh identities.
Outcome<ScanContext> revalidated_resume_context(const ov_store::Checkpoint& checkpoint, std::string_view home,
                                                std::string_view history);

}  // namespace ov_ffi::runtime
