// History session files: one compact JSON file per session, named by its
// id, in a folder only its owner may enter.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <ov_json/record.hpp>
#include <platform/fs/files.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "directory.hpp"
#include "history_files.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "ov_native/records.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;

// Far beyond any real session; a larger file is treated as damaged.
constexpr std::size_t kHistoryFileLimit = std::size_t{16} << 20;

// Opens the folder, reached from "/" one component at a time without
// following a link; with `create`, missing folders are made on the way.
pfs::Result<pfs::UniqueFd> open_history_folder(const std::string& folder, bool create) {
    // The walk below starts at "/", so a relative folder has no meaning here.
    if (!folder.starts_with('/')) return std::unexpected(pfs::Errno{EINVAL});
    auto current = pfs::open_directory_at(AT_FDCWD, "/");
    if (!current) return current;
    const std::string standard = ov_base::paths::standardize(folder);
    pfs::Result<void> failed{};
    // Answering true ends the walk early; `failed` carries the error out of the callback.
    ov_base::paths::any_component(standard, [&](std::string_view component) {
        const std::string name(component);
        // Each component is opened relative to the descriptor of the one before: for "/a/b", "a"
        // is opened in "/" and "b" in the open "a". Renaming a parent meanwhile cannot lead the
        // walk elsewhere.
        auto next = pfs::open_directory_at(current->get(), name);
        if (!next && next.error().value == ENOENT && create) {
            auto made = pfs::make_directory_at(current->get(), name, 0700);
            // Another process may create the folder between the failed open and this call, so
            // EEXIST is accepted and the second open decides.
            if (!made && made.error().value != EEXIST) {
                failed = std::unexpected(made.error());
                return true;
            }
            next = pfs::open_directory_at(current->get(), name);
        }
        if (!next) {
            failed = std::unexpected(next.error());
            return true;
        }
        *current = std::move(*next);
        return false;
    });
    if (!failed) return std::unexpected(failed.error());
    return current;
}

Error damaged(const std::string& name, std::string_view why) {
    return OVError{"The history file " + name + " could not be read: " + std::string(why)};
}

// Reads and checks one session. A failure here makes stored_history fail as a whole, so a damaged
// file is reported instead of its session silently going missing.
Result<OVHistorySession> read_session(int folder, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO. The type
    // is then checked on the open descriptor, so the file checked is the file read.
    auto file = pfs::open_at(folder, name.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(system_failure("open " + name, file.error().value));
    auto status = pfs::status_fd(file->get());
    if (!status) return std::unexpected(system_failure("open " + name, status.error().value));
    if (!S_ISREG(status->mode)) return std::unexpected(damaged(name, "not a regular file"));
    auto text = pfs::read_to_end(file->get(), kHistoryFileLimit);
    if (!text) {
        // The limit is 16 << 20, or 16,777,216 bytes; this text must change together with the
        // constant.
        if (text.error().value == EFBIG) return std::unexpected(damaged(name, "larger than 16 MiB"));
        return std::unexpected(system_failure("read " + name, text.error().value));
    }
    auto session = ov_json::read<OVHistorySession>(*text);
    if (!session) return std::unexpected(damaged(name, session.error()));
    // save builds a file name from this id, so it must have the strict form before it goes
    // further. It is not compared with the name of the file it came from, which is why two files
    // can hold one session.
    if (!is_session_id(session->id)) return std::unexpected(damaged(name, "its id is not a session id"));
    // Counts are summed for the presentation; a negative one is no record
    // the engine writes.
    for (const auto& item : session->items)
        if (item.bytes < 0 || (item.tree && (item.tree->bytes < 0 || item.tree->count < 0)))
            return std::unexpected(damaged(name, "an item has a negative byte count"));
    return std::move(*session);
}

// Only device and inode are compared, since both survive a rename within a volume, as a move to
// the Trash can be.
bool found_at(const OVIdentity& found, const OVIdentity& recorded) {
    return found.device == recorded.device && found.inode == recorded.inode;
}

}  // namespace

// Refusing lower case leaves one spelling per id, which matters because ids serve as file names
// and are compared as exact text.
bool is_session_id(std::string_view id) noexcept {
    return is_uuid_text(id) && std::none_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::optional<std::string> volume_root(const std::string& path) {
    const std::string standard = ov_base::paths::standardize(path);
    // Starts at the parent because the item itself may already have been moved away.
    std::string current(ov_base::paths::parent_or_root(standard));
    auto identity = OVIdentity::read(current);
    if (!identity) return std::nullopt;
    const std::uint64_t device = identity->device;
    // Climbs while the device stays that of the starting folder.
    while (current != "/") {
        const std::string above(ov_base::paths::parent_or_root(current));
        auto above_identity = OVIdentity::read(above);
        if (!above_identity) return std::nullopt;
        // For "/Volumes/X/a/f" with X on device 7 and "/Volumes" on device 1, the climb goes from
        // "/Volumes/X/a" to "/Volumes/X" and stops here, so "/Volumes/X" is the answer.
        if (above_identity->device != device) break;
        current = above;
    }
    return current;
}

// The checks and the encoding come before the folder is opened, so a session that cannot be stored
// leaves the disk untouched.
Result<void> OVMacEngine::save(const OVHistorySession& session) {
    if (!is_session_id(session.id))
        return std::unexpected(OVError{"A history session id must be an upper-case UUID"});
    // JSON has no number for infinity or NaN.
    if (!std::isfinite(session.created)) return std::unexpected(OVError{"A history session needs a valid date"});
    auto text = ov_json::write(session);
    if (!text) return std::unexpected(OVError{"The history session could not be encoded: " + text.error()});
    auto folder = open_history_folder(settings.history_directory, true);
    if (!folder) return std::unexpected(system_failure("open " + settings.history_directory, folder.error().value));
    // The mode given at creation does not reach a folder that already existed, so it is set here
    // on each save.
    if (auto mode = pfs::change_mode_fd(folder->get(), 0700); !mode)
        return std::unexpected(system_failure("chmod " + settings.history_directory, mode.error().value));
    // The temporary is created 0600 and synced before it replaces the file.
    if (auto written = pfs::replace_file_contents(folder->get(), session.id + ".json", *text); !written)
        return std::unexpected(system_failure("write " + session.id + ".json", written.error().value));
    return {};
}

// Works in two passes: the first reads every file and finds ids held twice, the second settles
// pending items and writes changed sessions back. Joining them would let the first copy of a
// session be rewritten before its duplicate is seen.
Result<StoredHistory> stored_history(OVMacEngine& engine) {
    StoredHistory stored;
    const std::string& directory = engine.settings.history_directory;
    auto folder = open_history_folder(directory, false);
    if (!folder) {
        // A folder that does not exist yet means an empty history, not a failure.
        if (folder.error().value == ENOENT) return stored;
        return std::unexpected(system_failure("open " + directory, folder.error().value));
    }
    std::vector<std::string> names;
    if (auto listed = list_names(folder->get(), names); !listed)
        return std::unexpected(system_failure("read folder " + directory, listed.error().value));
    std::map<std::string, std::string> file_of;  // session id -> the first file holding it
    for (const auto& name : names) {
        // ".json" alone is five characters long, so a name needs at least one more in front of it.
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        auto session = read_session(folder->get(), name);
        if (!session) return std::unexpected(std::move(session.error()));
        // try_emplace keeps the first file name. If A, B and C hold the same id, the stored error
        // names B and A, and C adds nothing. All three copies still go into `sessions`.
        const auto [first, fresh] = file_of.try_emplace(session->id, name);
        if (!fresh && !stored.refused.contains(session->id))
            stored.refused.emplace(session->id, damaged(name, "the history file " + first->second +
                                                                  " holds the same session"));
        stored.sessions.push_back(std::move(*session));
    }
    for (auto& session : stored.sessions) {
        if (stored.refused.contains(session.id)) continue;
        bool changed = false;
        // The call must stand before `|| changed`; the other way round, the first changed item
        // would keep the later ones from being re-checked.
        for (auto& item : session.items) changed = recheck_pending(engine, item) || changed;
        if (changed)
            if (auto saved = engine.save(session); !saved) return std::unexpected(std::move(saved.error()));
    }
    // The stable sort keeps sessions of equal date in the order they were read.
    std::stable_sort(stored.sessions.begin(), stored.sessions.end(),
                     [](const OVHistorySession& a, const OVHistorySession& b) { return a.created > b.created; });
    return stored;
}

// Reading the history can also write to disk, because stored_history saves the sessions whose
// pending items it settles. Sessions with a refused id are still part of the list.
Result<std::vector<OVHistorySession>> OVMacEngine::history() {
    auto stored = stored_history(*this);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::move(stored->sessions);
}

// Looks at the original place first, then in the Trash of the home folder and that of the item's
// volume. The item is changed only once a place has passed all its checks, so a false answer
// leaves it untouched.
bool recheck_pending(OVMacEngine& engine, OVHistoryItem& item) {
    const auto& access = engine.access_state;
    if (!access.verify_recovery_access || item.state != "pendingTrash" || !item.trash_identity) return false;
    const OVIdentity& recorded = *item.trash_identity;

    // When recovery roots are set, the original is read only if it lies below a folder with
    // verified access. The added "/" keeps "/a/bc" from passing for "/a/b".
    const bool inspect_original = !access.recovery_roots || std::any_of(
        access.verified_access.begin(), access.verified_access.end(),
        [&](const auto& entry) { return item.original.starts_with(entry.first + "/"); });
    if (inspect_original) {
        if (auto here = OVIdentity::read(item.original); here && found_at(*here, recorded)) {
            item.state = "skipped";
            return true;
        }
    }

    std::vector<std::string> candidates{ov_base::paths::join_from_root(engine.settings.home, ".Trash")};
    // For user id 501 and an item from "/Volumes/X", this adds "/Volumes/X/.Trashes/501". If the
    // volume cannot be determined, only the home Trash is searched.
    if (auto volume = volume_root(item.original))
        candidates.push_back(ov_base::paths::join_from_root(ov_base::paths::join_from_root(*volume, ".Trashes"),
                                         std::to_string(platform::process::effective_user_id())));
    for (const auto& candidate : candidates) {
        if (access.recovery_roots && !access.recovery_roots->contains(candidate)) continue;
        auto trash = pfs::open_no_follow(AT_FDCWD, candidate, O_RDONLY | O_DIRECTORY);
        if (!trash) continue;
        std::vector<std::string> names;
        if (!list_names(trash->get(), names)) continue;
        std::optional<std::string> entry;
        for (const auto& name : names) {
            auto status = pfs::status_at(trash->get(), name);
            // The match goes by identity and not by name, since an item may have been given
            // another name in the Trash.
            if (status && found_at(identity_of(*status), recorded)) {
                entry = ov_base::paths::join_from_root(candidate, name);
                break;
            }
        }
        if (!entry) continue;
        if (!engine.check_path(*entry, false, true)) continue;
        auto identity = OVIdentity::read(*entry);
        if (!identity) continue;
        auto tree = engine.snapshot(*entry, "", false, true);
        // Without a recorded tree there is nothing to compare the contents with, so the item stays
        // pending.
        if (!tree || !item.tree) continue;
        // A file system may give a freed inode number to a new file, so matching device and inode
        // are not enough; the fingerprint must agree as well.
        if (tree->fingerprint != item.tree->fingerprint) continue;
        item.trash = *entry;
        item.state = "trashed";
        // present_item later compares the full identity and tree, so both are replaced by what was
        // just read in the Trash, and the tree's root is set to that same identity.
        item.trash_identity = *identity;
        item.tree = std::move(*tree);
        item.tree->root = *identity;
        return true;
    }
    return false;
}

}  // namespace ov_native
