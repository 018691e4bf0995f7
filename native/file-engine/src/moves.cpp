/*
 * Moves objects by building a plan and handing it to planned_rename. The plan holds the source's
 * expected identity and the device and inode of each folder leading to both ends, read just before
 * the rename. One entry point takes its destination from the caller; the other first finds the
 * Trash on the object's own device and a free name in it. Failures of the rename come back as
 * plain text, while inspection errors pass through unchanged.
 */
#include "moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <ov_base/paths.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>
#include <platform/trash/trash.hpp>

#include "history_files.hpp"
#include "inspect.hpp"

namespace ov_native {
namespace {

namespace pt = platform::trash;

// Far past any real Trash; a folder that full is refused rather than searched.
constexpr int kMaximumNameAttempts = 10'000;

// The product needs 128 bits: in 64 bits it would overflow from about 9.2 billion seconds, and a
// time stored on disk may be larger than that.
__int128 nanoseconds(std::int64_t seconds, std::int64_t nanos) { return static_cast<__int128>(seconds) * 1'000'000'000 + nanos; }

// The change time goes in beside the modification time; it moves even when only the mode or the
// link count changes.
pt::Identity move_identity(const OVIdentity& identity) {
    return {identity.device, identity.inode, static_cast<std::uint64_t>(identity.size),
            nanoseconds(identity.modified, identity.nanos), nanoseconds(identity.changed, identity.change_nanos)};
}

// The folders leading to the path's parent, as they are now; "/" itself is
// recorded only when it is the parent.
Result<std::vector<pt::RecordedFolder>> folders_to(const std::string& path) {
    std::vector<pt::RecordedFolder> folders;
    const std::string parent(ov_base::paths::parent_or_root(ov_base::paths::standardize(path)));
    std::string current;
    // Both a link and a plain file fail the folder test and give the same message. The path is
    // recorded with device and inode, so a folder swapped for another under the same name can be
    // told apart.
    auto record = [&](const std::string& folder) -> Result<void> {
        auto identity = OVIdentity::read(folder);
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (!S_ISDIR(identity->mode))
            return std::unexpected(OVInspectionIssue{OVInspectionKind::unsupported, "Symbolic links are not eligible for cleanup"});
        folders.push_back({folder, identity->device, identity->inode});
        return {};
    };
    // The root has no components, so the walk below would record nothing for it.
    if (parent == "/") {
        if (auto recorded = record("/"); !recorded) return std::unexpected(std::move(recorded.error()));
        return folders;
    }
    std::optional<Error> failure;
    // For "/a/b/c" the parent is "/a/b", and the walk records "/a" and then "/a/b". The callback
    // can answer only true or false, so the error leaves through failure and true stops the walk.
    ov_base::paths::any_component(parent, [&](std::string_view component) {
        current.push_back('/');
        current.append(component);
        if (auto recorded = record(current); !recorded) {
            failure = std::move(recorded.error());
            return true;
        }
        return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return folders;
}

Error refusal(const pt::Failure& failure) { return OVError{failure.text()}; }

Result<pt::PlannedMove> plan(const std::string& source, const std::string& destination, const OVIdentity& expected) {
    pt::PlannedMove move;
    move.source = ov_base::paths::standardize(source);
    move.destination = ov_base::paths::standardize(destination);
    move.expected = move_identity(expected);
    // Folders common to both paths are recorded twice, once for each end.
    for (const auto* path : {&move.source, &move.destination}) {
        auto folders = folders_to(*path);
        if (!folders) return std::unexpected(std::move(folders.error()));
        move.folders.insert(move.folders.end(), folders->begin(), folders->end());
    }
    return move;
}

// "name 2", "name 2.ext" for a file with an extension.
std::string numbered(std::string_view name, int number, bool file) {
    // "a.tar.gz" with number 2 becomes "a.tar 2.gz", and ".profile" becomes ".profile 2" because a
    // dot at the start is no extension. A folder "v1.2" becomes "v1.2 2".
    const std::size_t dot = file ? name.rfind('.') : std::string_view::npos;
    const std::string suffix = " " + std::to_string(number);
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

}  // namespace

// The change time is left out on purpose, since a rename may update it on the object that moved.
bool same_object(const OVIdentity& a, const OVIdentity& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           a.nanos == b.nanos;
}

// Absence is proven by two codes: ENOENT, and ENOTDIR when something on the way is not a folder.
// EACCES, for example, proves nothing and answers true.
bool something_at(const std::string& path) {
    auto status = platform::fs::status_at(AT_FDCWD, path);
    return status || (status.error().value != ENOENT && status.error().value != ENOTDIR);
}

Result<void> move_proven(const std::string& source, const std::string& destination, const OVIdentity& expected) {
    auto move = plan(source, destination, expected);
    if (!move) return std::unexpected(std::move(move.error()));
    if (auto moved = pt::planned_rename(*move); !moved) return std::unexpected(refusal(moved.error()));
    return {};
}

Result<std::string> move_to_trash(const std::string& home, const std::string& path, const OVIdentity* expected) {
    const std::string source = ov_base::paths::standardize(path);
    // A given identity is used without reading the source again, so a source changed since then
    // still meets the old identity in the plan and is not accepted as new.
    auto identity = expected ? Result<OVIdentity>(*expected) : OVIdentity::read(source);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto home_identity = OVIdentity::read(home);
    std::string trash;
    // A rename cannot cross devices, so the Trash has to be on the object's own device. A home
    // that cannot be read takes the volume branch as well.
    if (home_identity && home_identity->device == identity->device) {
        trash = ov_base::paths::join_from_root(home, ".Trash");
    } else {
        auto volume = volume_root(source);
        if (!volume) return std::unexpected(OVError{std::string(pt::kNoRecoveryLocation)});
        trash = ov_base::paths::join_from_root(ov_base::paths::join_from_root(*volume, ".Trashes"),
                                               std::to_string(platform::process::effective_user_id()));
    }
    // The Trash folder is the system's; one that is missing is not made here.
    auto folder = OVIdentity::read(trash);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The device is compared again because the Trash path may itself be a mount point, where the
    // rename would fail.
    if (!S_ISDIR(folder->mode) || folder->device != identity->device)
        return std::unexpected(OVError{std::string(pt::kNoRecoveryLocation)});
    // Another user's folder at the Trash's place is no Trash of ours: what
    // went there would be theirs to read and to empty. This look answers
    // early; the rename itself checks the folder it goes into.
    const uid_t user = platform::process::effective_user_id();
    // A separate status call is needed because OVIdentity carries no owner.
    auto owner = platform::fs::status_at(AT_FDCWD, trash);
    if (!owner || owner->owner != user) return std::unexpected(OVError{std::string(pt::kNoRecoveryLocation)});

    const std::string_view name = ov_base::paths::last_component(source);
    const bool file = !S_ISDIR(identity->mode);
    // Attempt 1 tries the object's own name, attempt 2 gives "name 2", and so on.
    for (int attempt = 1; attempt <= kMaximumNameAttempts; ++attempt) {
        const std::string candidate = ov_base::paths::join(trash, attempt == 1 ? std::string(name) : numbered(name, attempt, file));
        if (something_at(candidate)) continue;
        // The plan is made anew for each name, so its folders are as fresh as the attempt.
        auto move = plan(source, candidate, *identity);
        if (!move) return std::unexpected(std::move(move.error()));
        move->destination_owner = user;
        auto moved = pt::planned_rename(*move);
        if (moved) return candidate;
        // Taken between the look and the rename: the next name.
        if (moved.error().kind == pt::FailureKind::RenameRefused && moved.error().os_error == EEXIST) continue;
        return std::unexpected(refusal(moved.error()));
    }
    return std::unexpected(OVError{std::string(pt::kNoRecoveryLocation)});
}

}  // namespace ov_native
