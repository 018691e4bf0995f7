#pragma once
// What the user sees of recorded cleanups and what settles them: the history
// of every session, the recovery view and restore plan of one file cleanup,
// and the deletions of reviewed Photos assets with their receipts. Each holds
// the engine lock for its whole call.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

inline constexpr std::string_view kNoFilesystemRestore =
    "This cleanup has no filesystem restore. Review its native recovery instructions";

// Every file, owning-tool and Photos cleanup session from stored records
// alone, the last inserted first. Writes nothing and opens no file.
Outcome<std::string> history_json();

// One session re-checked against the disk: each entry's ancestors and both
// paths observed, the entry settled by the store, bytes from the store's
// accounting. Owning-tool and Photos sessions get a summary from the job.
Outcome<std::string> recovery_json(std::string_view session_id);

// The entries of a file cleanup that may go back from the Trash, marked
// pending_restore, and the skipped ones with their reasons.
Outcome<std::string> prepare_restore_json(std::string_view session_id);

inline constexpr std::string_view kCompleteReview = "Complete a fresh photo review before removal";
inline constexpr std::string_view kDeletionInProgress = "A photo deletion is already in progress";
inline constexpr std::string_view kSelectReviewed = "Select individual reviewed photos";
inline constexpr std::string_view kProtectedKeeper = "A protected group keeper cannot be removed";
inline constexpr std::string_view kNoPendingReceipt = "No pending photo deletion receipt";
inline constexpr std::string_view kUnverifiedDelivery = "Photo deletion receipt has no verified delivery status";

// The asset ids of every member of the review job's groups, unique, sorted.
Outcome<std::vector<std::string>> photo_cleanup_assets(std::string_view job_id);

// Proves one Photos deletion against the completed review and the native
// side's fresh proofs (an object of asset id -> proof), then records the
// photo cleanup job with its intent and holds the deletion pending.
Outcome<void> validate_photo_cleanup(std::string_view job_id, const nlohmann::json& selected,
                                     const nlohmann::json& current, const nlohmann::json& manual);

// Closes the review job's pending deletion with the native outcome.
Outcome<void> submit_photo_delete_status(std::string_view job_id, bool delivered, std::string_view message);

}  // namespace ov_ffi::runtime
