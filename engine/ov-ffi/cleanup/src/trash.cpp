/*
 * Chooses the Trash folder for a source, builds the item's name in it and judges whether the
 * destination is free. root_for takes the home's .Trash when that lies on the source's volume;
 * otherwise it climbs to the top of the volume and looks for the home owner's folder under
 * .Trashes. TrashLookups keeps the identities it read and the folders it opened, failures
 * included, so its later answers may show an earlier look at the disk. trash_root uses a new
 * object for each call.
 */
#include <charconv>

#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/utf8.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/random_token.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "trash_lookups.hpp"

namespace ov_ffi::cleanup {

namespace {

namespace paths = ov_base::paths;

// The status of `path` itself, a final link not followed.
ov_scan::Result<platform::fs::Status> status_of(std::string_view path) {
    // For "/a/b" this opens "/a" and asks for "b" inside it, which leaves a link at "b"
    // unfollowed. A path without a parent is opened itself.
    const auto parent = paths::lexical_parent(path);
    auto opened = ov_scan::open_absolute_with_parents(parent ? *parent : path);
    if (!opened) return std::unexpected(opened.error());
    auto status = parent ? platform::fs::status_at(opened->descriptor.get(), std::string(paths::last_component(path)))
                         : platform::fs::status_fd(opened->descriptor.get());
    if (!status) return std::unexpected(ov_scan::Error::os(status.error().value));
    return *status;
}

ov_scan::Result<std::uint32_t> owner_of(std::string_view path) {
    auto status = status_of(path);
    if (!status) return std::unexpected(status.error());
    return status->owner;
}

std::string decimal(std::uint32_t value) {
    // The largest 32-bit value, 4294967295, has ten digits, so the conversion cannot run out of
    // room. to_chars writes no terminator, hence the end pointer.
    char buffer[16];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

}  // namespace

Outcome<std::string> trash_root(std::string_view source, std::string_view home) {
    auto identity = ov_scan::read_identity(source);
    if (!identity) return std::unexpected(error(identity.error()));
    return detail::TrashLookups(home).root_for(source, identity->device);
}

namespace detail {

// The reference stays valid when other paths are added to the map, but a later examine of the same
// path can replace the value behind it.
const ov_scan::Result<ov_scan::FileIdentity>& TrashLookups::identity(std::string_view path) {
    auto it = identities_.find(path);
    if (it == identities_.end()) it = identities_.emplace(std::string(path), ov_scan::read_identity(path)).first;
    return it->second;
}

ov_scan::Result<ov_scan::FileIdentity> TrashLookups::inside(std::string_view folder, std::string_view name) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        auto opened = ov_scan::open_absolute_with_parents(folder);
        // Keeps only the folder's own descriptor, or the error. A failed opening is stored too and
        // is not tried again.
        ov_scan::Result<ov_base::UniqueFd> descriptor =
            opened ? ov_scan::Result<ov_base::UniqueFd>(std::move(opened->descriptor))
                   : ov_scan::Result<ov_base::UniqueFd>(std::unexpected(opened.error()));
        it = folders_.emplace(std::string(folder), std::move(descriptor)).first;
    }
    if (!it->second) return std::unexpected(it->second.error());
    // Looks through the held descriptor, so a folder renamed since it was opened is still the one
    // searched.
    return ov_scan::identity_at(it->second->get(), name);
}

TrashLookups::Examined TrashLookups::examine(const std::string& path) {
    // An owner is recorded only after the identity of the same path, so `at` finds one. A failed
    // look records no owner, and the path is looked at again next time.
    if (const auto owner = owners_.find(path); owner != owners_.end()) return {identities_.at(path), owner->second};
    auto status = status_of(path);
    ov_scan::Result<ov_scan::FileIdentity> found =
        status ? ov_scan::Result<ov_scan::FileIdentity>(ov_scan::identity_from_status(*status))
               : ov_scan::Result<ov_scan::FileIdentity>(std::unexpected(status.error()));
    // Replaces what identity() may have read earlier, so that the identity kept and the owner
    // checked come from the same look.
    const auto& kept = identities_.insert_or_assign(path, std::move(found)).first->second;
    if (!status) return {kept, std::nullopt};
    owners_.emplace(path, status->owner);
    return {kept, status->owner};
}

Outcome<std::string> TrashLookups::root_for(std::string_view source, std::uint64_t volume) {
    const std::uint32_t user = platform::process::effective_user_id();
    std::string home_trash = paths::join(home_, ".Trash");
    // A home .Trash that is missing, unreadable, on another volume or not a directory is passed
    // over, and the volume's own is tried. One that fits but belongs to another user is refused
    // instead.
    if (const auto found = examine(home_trash);
        found.identity && found.identity->device == volume && ov_base::is_directory(found.identity->mode)) {
        if (found.owner != user) return refuse(kTrashNotOwned);
        return home_trash;
    }

    const auto parent = paths::lexical_parent(source);
    if (!parent) return refuse("Missing source parent");
    // Climbs the path's own components while the device stays the source's.
    std::string_view current = *parent;
    // With a volume mounted at /Volumes/X and the source /Volumes/X/d/f, `current` starts at
    // /Volumes/X/d, moves to /Volumes/X and stays there, because /Volumes is on another device. On
    // the root volume the climb ends at "/".
    while (const auto above = paths::lexical_parent(current)) {
        const auto& above_identity = identity(*above);
        if (!above_identity) return std::unexpected(error(above_identity.error()));
        if (above_identity->device != volume) break;
        current = *above;
    }

    // The folder is named after the home's owner, so owner 501 gives .Trashes/501, while the check
    // below compares the folder's own owner with the effective user. The home is read once per
    // object.
    if (!home_owner_) home_owner_ = owner_of(home_);
    if (!*home_owner_) return std::unexpected(error(home_owner_->error()));
    std::string per_user = paths::join(paths::join(current, ".Trashes"), decimal(**home_owner_));
    const auto examined = examine(per_user);
    const auto& found = examined.identity;
    if (found) {
        if (found->device != volume || !ov_base::is_directory(found->mode))
            return refuse("Same-volume Trash unavailable or unsafe");
        if (examined.owner != user) return refuse(kTrashNotOwned);
        return per_user;
    }
    if (found.error().kind() == ov_scan::ErrorKind::PermissionDenied) return refuse(kTrashAccessDenied);
    return refuse("This volume's Trash is unavailable; open it in Finder before cleanup");
}

}  // namespace detail

Outcome<std::string> entropy() { return random_token(); }

// The entropy "ab12" and the name "f.txt" give "orvane-ab12-f.txt". The conversion to UTF-8 may
// lose bytes of the original name, so the entropy is what sets two items apart.
std::string trash_item_name(std::string_view entropy_text, std::string_view last_component) {
    std::string name = "orvane-";
    name += entropy_text;
    name += '-';
    name += ov_base::lossy_utf8(last_component);
    return name;
}

// Only NotFound proves that the name is free. An item that is there refuses, and so does a lookup
// that failed in another way, because something may still be there.
Outcome<void> require_missing_trash_destination(const ov_scan::Result<ov_scan::FileIdentity>& lookup) {
    if (lookup)
        return refuse(
            "The exact Trash destination already exists. Start a new cleanup review; nothing will be overwritten.");
    switch (lookup.error().kind()) {
        case ov_scan::ErrorKind::NotFound: return {};
        case ov_scan::ErrorKind::PermissionDenied: return refuse(kTrashAccessDenied);
        default:
            return std::unexpected("Trash could not be verified: " + error(lookup.error()) +
                                   ". Cleanup requires a verified destination.");
    }
}

}  // namespace ov_ffi::cleanup
