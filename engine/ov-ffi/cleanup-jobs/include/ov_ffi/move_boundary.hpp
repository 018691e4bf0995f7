#pragma once
// The engine's side of a native Trash move or restore: the native executor
// proves its plan entry, asks approval right before its no-replace rename and
// reports the outcome, which the engine judges from the disk itself.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/move_checks.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

inline constexpr std::string_view kPlanDiffers = "Native move plan differs from the engine's durable authorization";
inline constexpr std::string_view kUnknownPhase = "Unknown cleanup phase";
inline constexpr std::string_view kMoveAttention = "Move requires attention; durable recovery path retained";
inline constexpr std::string_view kRestoreCollision = "Restore collision or changed Trash content";
inline constexpr std::string_view kNativeMoveUnconfirmed = "Native move could not be confirmed";

// The entry the native side holds (an object, or the thirteen values in
// field order) is field for field the one the engine stored.
Outcome<void> validate_cleanup_plan(const nlohmann::json& entry);
// The same for a JSON text, which may not repeat a key.
Outcome<void> validate_cleanup_plan_json(std::string_view text);

// One phase of a native move or restore: "willMove", "didMove",
// "willRestore", "didRestore" or "failed".
Outcome<void> submit_cleanup_status(std::string_view entry_id, std::string_view phase);

}  // namespace ov_ffi::runtime
