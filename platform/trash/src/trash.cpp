/*
 * Carries out one planned rename between two folders held open by descriptor, and checks again
 * that a kept copy is still the recorded file. A path is split into components and walked down
 * from "/" one folder at a time; for a move, that walk yields the held parent folder and the last
 * name. Both parents are held before the source is examined, so little remains between that check
 * and the rename, and the arrival is examined afterwards. Each step that fails ends the work with
 * a Failure, whose text() gives the sentence to show.
 */
#include <fcntl.h>

#include <map>
#include <optional>

#include "ov_base/file_mode.hpp"
#include "platform/fs/fs.hpp"
#include "platform/trash/trash.hpp"

namespace platform::trash {

namespace {

using fs::Status;
using ov_base::UniqueFd;

std::unexpected<Failure> fail(FailureKind kind, std::string reason, int os_error = 0) {
    return std::unexpected(Failure{kind, os_error, std::move(reason)});
}

// os_error stays 0 when a comparison failed, and carries the errno when the status call itself
// did.
std::unexpected<Failure> changed(int os_error = 0) { return fail(FailureKind::Changed, "changed_asset", os_error); }

// "/a//b/" is a and b; nothing, "." or ".." anywhere makes no path to act on.
std::optional<std::vector<std::string>> split(std::string_view path) {
    // A system call reads a name only up to its first NUL, so a path holding one could act on a
    // different name from the one compared.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // For "/a//b/" (size 6) start takes 0, 1, 3, 4 and 6: the pieces at 0, 3 and 6 are empty and
    // skipped, those at 1 and 4 give a and b, and start 7 ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            std::string_view part = path.substr(start, end - start);
            if (part == "." || part == "..") return std::nullopt;
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    // "/" and "//" end here. Callers take parts->back() unchecked, so a returned list must hold at
    // least one name.
    if (parts.empty()) return std::nullopt;
    return parts;
}

__int128 nanoseconds(std::int64_t seconds, std::uint32_t nanos) {
    // The cast comes before the multiplication so that it runs in 128 bits; 2 seconds and 5
    // nanoseconds give 2'000'000'005.
    return static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
}

bool dataless(const Status& s) { return (s.flags & kDatalessFlag) != 0; }

// Device, inode, size and modification time: what a rename leaves alone.
bool same_object(const Status& s, const Identity& id) {
    // An inode number can be used again once its file is gone, so size and modification time are
    // compared too.
    return s.device == id.device && s.inode == id.inode && s.size == id.size &&
           nanoseconds(s.modified, s.modified_nanos) == id.modified_ns;
}

// The strict form, for use before a rename: a change of permissions also moves the change time and
// so fails here, though same_object would pass.
bool same_identity(const Status& s, const Identity& id) {
    return same_object(s, id) && nanoseconds(s.changed, s.changed_nanos) == id.changed_ns;
}

// The caller gives the reason, so a failure tells whether a move or a keeper check was under way.
Result<UniqueFd> open_root(std::string reason) {
    auto root = fs::open_directory_at(AT_FDCWD, "/");
    if (!root) return fail(FailureKind::ParentUnreachable, std::move(reason), root.error().value);
    return std::move(*root);
}

using Recorded = std::map<std::string, const RecordedFolder*, std::less<>>;

// Nothing has looked at `name` yet: it may be missing, as a destination should be.
struct Place {
    UniqueFd folder;   // the immediate parent, as verified
    std::string name;  // the last component
};

// Walks to the parent folder of `path`, comparing every recorded folder on
// the way; the immediate parent must be recorded ("/" is never compared).
Result<Place> parent_of(std::string_view path, const Recorded& recorded) {
    auto parts = split(path);
    if (!parts) return fail(FailureKind::InvalidPath, "invalid_cleanup_path");
    auto current = open_root("cleanup_parent_access_denied");
    if (!current) return std::unexpected(current.error());
    std::string prefix;
    // Stops before the last component: "/a/b/item" opens a, then b, while "/item" opens nothing
    // more and stays at "/".
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        auto next = fs::open_directory_at(current->get(), (*parts)[i]);
        if (!next)
            return fail(FailureKind::ParentUnreachable, "cleanup_parent_access_denied_or_replaced", next.error().value);
        *current = std::move(*next);
        // Built from the components, so "//a/b//item" looks up "/a" and "/a/b". A record spelled
        // with a doubled or trailing slash would not be found.
        prefix += '/';
        prefix += (*parts)[i];
        if (const auto it = recorded.find(prefix); it != recorded.end()) {
            // Read through the descriptor in which the next name is opened, so the folder compared
            // is the folder used.
            auto status = fs::status_fd(current->get());
            if (!status) return changed(status.error().value);
            if (!ov_base::is_directory(status->mode) || status->device != it->second->device ||
                status->inode != it->second->inode)
                return changed();
        }
    }
    if (!recorded.contains(prefix.empty() ? std::string_view("/") : std::string_view(prefix)))
        return fail(FailureKind::UnrecordedParent, "unrecorded_cleanup_parent");
    return Place{std::move(*current), std::move(parts->back())};
}

}  // namespace

std::string Failure::text() const {
    switch (kind) {
        case FailureKind::RenameRefused:
        case FailureKind::ArrivalChanged: return std::string(kRenameFailed);
        case FailureKind::ArrivalStranded:
            return "The planned Trash or restore move ended with an unexpected item at the destination; it was left "
                   "in place for review.";
        case FailureKind::ForeignTrash: return std::string(kNoRecoveryLocation);
        case FailureKind::Changed: return "The item or one of its folders changed since it was checked.";
        // Covers the invalid path, the unreachable or unrecorded parent and the unavailable
        // keeper; only here does the reason word reach the sentence.
        default: return "The planned move could not be verified (" + reason + ").";
    }
}

Result<void> planned_rename(const PlannedMove& move) {
    Recorded recorded;
    // The map points into move.folders, so that vector must stay unchanged while the map is in
    // use.
    for (const RecordedFolder& folder : move.folders) recorded[folder.path] = &folder;

    auto source = parent_of(move.source, recorded);
    if (!source) return std::unexpected(source.error());
    auto destination = parent_of(move.destination, recorded);
    if (!destination) return std::unexpected(destination.error());
    // Checked on the held folder: whatever is renamed to its name from now
    // on, the rename still goes into this one.
    if (move.destination_owner) {
        auto folder = fs::status_fd(destination->folder.get());
        if (!folder) return changed(folder.error().value);
        if (folder->owner != *move.destination_owner) return fail(FailureKind::ForeignTrash, "trash_not_owned");
    }

    auto status = fs::status_at(source->folder.get(), source->name);
    if (!status) return changed(status.error().value);
    if (ov_base::is_symbolic_link(status->mode) || dataless(*status) || !same_identity(*status, move.expected))
        return changed();

    if (auto renamed =
            fs::rename_no_replace(source->folder.get(), source->name, destination->folder.get(), destination->name);
        !renamed)
        return fail(FailureKind::RenameRefused, "rename_refused", renamed.error().value);

    // The source may have been swapped between the check and the rename: only
    // the proven object may stay at the destination.
    auto arrived = fs::status_at(destination->folder.get(), destination->name);
    if (arrived && !ov_base::is_symbolic_link(arrived->mode) && same_object(*arrived, move.expected)) return {};
    // What cannot be examined is not renamed again; it stays at the destination.
    if (!arrived) return fail(FailureKind::ArrivalStranded, "moved_item_unreadable", arrived.error().value);
    // Also without replacing: if something has taken the source name meanwhile, it is kept and the
    // item stays at the destination.
    if (auto back =
            fs::rename_no_replace(destination->folder.get(), destination->name, source->folder.get(), source->name);
        !back)
        return fail(FailureKind::ArrivalStranded, "moved_item_not_returned", back.error().value);
    return fail(FailureKind::ArrivalChanged, "moved_item_changed");
}

// Unlike parent_of, compares no folder on the way: the file's own identity, change time included,
// decides.
Result<void> recheck_keeper(const Keeper& keeper) {
    auto parts = split(keeper.path);
    if (!parts) return fail(FailureKind::InvalidPath, "invalid_keeper_path");
    auto current = open_root("keeper_access_denied");
    if (!current) return std::unexpected(current.error());
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        auto next = fs::open_directory_at(current->get(), (*parts)[i]);
        if (!next) return fail(FailureKind::ParentUnreachable, "keeper_parent_changed", next.error().value);
        *current = std::move(*next);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; whether it is a regular
    // file is asked only afterwards, on the descriptor.
    auto file = fs::open_no_follow(current->get(), parts->back(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!file) return fail(FailureKind::KeeperUnavailable, "keeper_unavailable", file.error().value);
    auto status = fs::status_fd(file->get());
    if (!status) return changed(status.error().value);
    if (!ov_base::is_regular_file(status->mode) || dataless(*status) || !same_identity(*status, keeper.identity))
        return changed();
    return {};
}

}  // namespace platform::trash
