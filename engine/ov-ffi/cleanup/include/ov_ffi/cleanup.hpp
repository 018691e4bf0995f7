#pragma once
// What every cleanup path proves before it touches a file: the selection is
// still what the scan saw, its owner is not running, and the Trash folder of
// its volume can take it without overwriting anything.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_core/models.hpp"
#include "ov_core/safety.hpp"
#include "ov_scan/identity.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/identity.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_ffi::cleanup {

// The engine's sentence for a safety refusal or an I/O failure ("… (os error N)").
std::string error(ov_core::safety::SafetyError refusal);
std::string error(const ov_scan::Error& failure);

inline constexpr std::string_view kTrashAccessDenied =
    "macOS denied access to Trash. Allow this copy of Orvane in System Settings > Privacy & Security > Full "
    "Disk Access, then reopen the app and try again. Cleanup requires verified access to Trash.";

// A cleanup's or a restore's own records met a full disk under the
// database (another program took the last of it): the transaction was
// rolled back, so each says what did and did not happen, and how to go on.
inline constexpr std::string_view kCleanupDiskFull =
    "The disk that holds tarnwell's database is full, so the cleanup could not be recorded and nothing was moved; "
    "free some space on that disk, then try the cleanup again.";
inline constexpr std::string_view kRestoreDiskFull =
    "The disk that holds tarnwell's database is full, so the restore could not be recorded and nothing was moved "
    "back; free some space on that disk, then try the restore again.";
// After a rename: the item is where the rename left it, its entry still
// pending, and the next look at the cleanup settles it from the disk.
inline constexpr std::string_view kMoveRecordDiskFull =
    "The disk that holds tarnwell's database is full, so this move could not be recorded yet; the item stays "
    "where the move left it, and tarnwell records it the next time it checks this cleanup after you free some "
    "space on that disk.";

// A Trash folder that belongs to someone other than the user the moves run
// as: what went there would be theirs to read and to empty.
inline constexpr std::string_view kTrashNotOwned = "Trash did not return a recovery location";

// The Trash folder that must receive `source`: `home`/.Trash when it is a
// folder on the source's volume, else <volume root>/.Trashes/<uid of home>.
// Either must belong to the effective user (else kTrashNotOwned). Never
// creates or repairs either.
Outcome<std::string> trash_root(std::string_view source, std::string_view home);

// 64 lowercase hex characters for job ids and Trash item names.
Outcome<std::string> entropy();

// "orvane-<entropy>-<last component>", the component made valid UTF-8.
std::string trash_item_name(std::string_view entropy_text, std::string_view last_component);

// Approves a planned destination only when nothing at all is there.
Outcome<void> require_missing_trash_destination(const ov_scan::Result<ov_scan::FileIdentity>& lookup);

// A scanned identity as the safety rules compare it (flags dropped).
ov_core::models::FileIdentity model_identity(const ov_scan::FileIdentity& id);

// The proof that a selected finding is unchanged since the scan.
struct FreshSelection {
    ov_core::models::Finding finding;
    ov_core::safety::FreshFileProof proof;
    std::vector<ov_store::ParentIdentity> parents;  // "/" down to the immediate parent, as observed now
    ov_core::safety::ApprovedScope scope;
};

// Proves `finding` (the stored finding object) fresh against the disk: its
// approved root, every ancestor from "/" against the recorded `parents`, a
// new snapshot on the root's volume, and whether its owner runs.
Outcome<FreshSelection> fresh(const nlohmann::json& finding, const std::vector<std::string>& approved_roots,
                              const std::set<std::string>& running_owners, const ov_scan::Cancellation& cancel,
                              const std::optional<std::string>& home, const std::optional<std::string>& history);

// A recorded parent folder must still be the same non-dataless directory.
Outcome<void> check_durable_parent(const ov_store::ParentIdentity& parent);
// The same, read through `walk`, which holds the folders of the ancestors
// checked before it.
Outcome<void> check_durable_parent(const ov_store::ParentIdentity& parent, ov_scan::IdentityWalk& walk);

// Whether the finding's owner, a tool that matters for `path`, or a process
// named like the path's last component is in `running_owners` (ASCII
// letters compared without case).
bool owner_running(std::string_view path, const std::set<std::string>& running_owners, const nlohmann::json& finding);

}  // namespace ov_ffi::cleanup
