/*
 * Looks at the disk around a cleanup move. check_parents confirms that the recorded folders of an
 * entry still stand, and presence tells whether a path exists, is gone, or cannot be judged.
 */
#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/move_checks.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_ffi::runtime {

namespace {

// Times, size and link count of a folder change with its contents; what it is does not.
bool holds(const ov_scan::FileIdentity& now, const ov_store::FileIdentity& recorded) {
    return ov_base::is_directory(now.mode) && !now.dataless() && now.device == recorded.device &&
           now.inode == recorded.inode && now.mode == recorded.mode;
}

Outcome<void> check_parent(const ov_store::ParentIdentity& parent, ov_scan::IdentityWalk& walk) {
    auto observed = walk.read(parent.path);
    if (!observed) return std::unexpected(cleanup::error(observed.error()));
    if (!holds(*observed, parent.identity)) return std::unexpected(std::string(kAncestorChanged));
    return {};
}

}  // namespace

Outcome<void> check_parents(const ov_store::CleanupEntry& entry) {
    // one descent from "/" for all of them
    ov_scan::IdentityWalk walk;
    for (const ov_store::ParentIdentity& parent : entry.parents)
        OV_TRY(check_parent(parent, walk));
    // The trash folder is checked last and only when the entry has one; an entry without any
    // parents passes.
    if (entry.trash_parent) return check_parent(*entry.trash_parent, walk);
    return {};
}

ov_store::Presence presence(std::string_view path, std::uint64_t expected_device, bool trash_side) {
    using ov_store::Presence;
    auto found = ov_scan::read_identity(path);
    if (found) {
        const ov_scan::Cancellation cancel{};
        // The path exists, so a snapshot that fails means unknown, never absent.
        auto snapshot =
            trash_side ? ov_scan::snapshot_recovery_path(path, cancel) : ov_scan::snapshot_path(path, cancel);
        if (!snapshot) return Presence::unknown();
        return Presence::present(cleanup::store_snapshot(*snapshot));
    }
    // Only NotFound proves a path missing; other errors leave it open.
    if (found.error().kind() != ov_scan::ErrorKind::NotFound) return Presence::unknown();
    // Gone: its nearest existing ancestor tells whether the volume is there.
    for (auto ancestor = ov_base::paths::lexical_parent(path); ancestor;
         ancestor = ov_base::paths::lexical_parent(*ancestor)) {
        auto above = ov_scan::read_identity(*ancestor);
        // If /v/x/f is gone and /v is the nearest folder left, a device other than the expected
        // one means that the volume is not mounted there, so the file may still exist.
        if (above) return above->device == expected_device ? Presence::absent() : Presence::volume_unavailable();
        if (above.error().kind() != ov_scan::ErrorKind::NotFound) return Presence::unknown();
    }
    return Presence::volume_unavailable();
}

}  // namespace ov_ffi::runtime
