/*
 * Reads file metadata and opens folders through descriptors, resolving an absolute path one name
 * at a time. Each folder is opened relative to the one before it by openat, which refuses dataless
 * entries and links; for identity and size reads the last name is then looked up but not opened.
 * IdentityWalk takes the same route but keeps the folders of its previous path open for reuse.
 * Failures come back as Error values: InvalidInput for malformed paths, PermissionDenied for
 * refused entries and the system's code for failed calls.
 */
#include <ov_scan/identity.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/paths.hpp>
#include <ov_base/saturating.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace ov_scan {

namespace paths = ov_base::paths;

namespace {

Error input_error(const char* sentence) { return Error::make(ErrorKind::InvalidInput, sentence); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

struct ParentAndName {
    std::string parent;
    std::string name;
};

// The parent folder and last name of a path, as identity and size reads need them.
Result<ParentAndName> parent_and_name(std::string_view path) {
    // "/a/b/c" gives parent "/a/b" and name "c", and "/a" gives parent "/". A relative "a" passes
    // with an empty parent, which descend then rejects.
    if (path.empty()) return std::unexpected(input_error("Missing parent"));
    if (has_nul(path)) return std::unexpected(input_error("NUL in path"));
    const bool absolute = paths::is_absolute(path);
    const auto names = paths::names(path);
    if (absolute && names.empty()) return std::unexpected(input_error("Missing parent"));  // the root
    // Only a final ".." is caught here; one further up ends up in the parent, where descend
    // refuses it.
    if (names.empty() || names.back() == "..") return std::unexpected(input_error("Missing name"));
    ParentAndName out;
    if (absolute) out.parent = "/";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out.parent = paths::join(out.parent, names[i]);
    out.name = std::string(names.back());
    return out;
}

bool is_root(std::string_view path) { return paths::is_absolute(path) && paths::names(path).empty(); }

}  // namespace

FileIdentity identity_from_status(const platform::fs::Status& st) noexcept {
    FileIdentity id;
    id.device = st.device;
    id.inode = st.inode;
    id.mode = st.mode;
    id.links = st.links;
    id.size = st.size;
    id.modified = st.modified;
    id.nanos = st.modified_nanos;
    id.changed = st.changed;
    id.change_nanos = st.changed_nanos;
    id.flags = st.flags;
    return id;
}

// Blocks count 512-byte units, so 8 blocks give 4096 bytes. A product too large for 64 bits stays
// at the maximum instead of wrapping to a small size.
std::uint64_t allocated_from_blocks(std::uint64_t blocks) noexcept {
    return ov_base::saturating_mul<std::uint64_t>(blocks, 512);
}

// The status comes from the open descriptor, so it describes the folder that was opened even if
// its path now leads elsewhere.
Result<FileIdentity> identity_fd(int descriptor) {
    auto st = platform::fs::status_fd(descriptor);
    if (!st) return std::unexpected(Error::os(st.error().value));
    return identity_from_status(*st);
}

Result<FileIdentity> identity_at(int folder, std::string_view name) {
    // System calls read a name up to its first NUL, so "a\0b" would otherwise look up "a".
    if (has_nul(name)) return std::unexpected(input_error("NUL in path"));
    auto st = platform::fs::status_at(folder, std::string(name));
    if (!st) return std::unexpected(Error::os(st.error().value));
    return identity_from_status(*st);
}

Result<std::uint64_t> allocated_at(int folder, std::string_view name) {
    if (has_nul(name)) return std::unexpected(input_error("NUL in path"));
    auto st = platform::fs::status_at(folder, std::string(name));
    if (!st) return std::unexpected(Error::os(st.error().value));
    return allocated_from_blocks(st->blocks);
}

// Unqualified calls in this namespace reach this function and not the POSIX one, so even "/"
// opened with AT_FDCWD goes through the checks. They read the entry's status, which is why they
// can run before the open.
Result<UniqueFd> openat(int folder, std::string_view name) {
    auto id = identity_at(folder, name);
    if (!id) return std::unexpected(id.error());
    // Dataless comes first: such an entry is refused even when it is also a link.
    if (id->dataless())
        return std::unexpected(
            Error::make(ErrorKind::PermissionDenied, "Stored in iCloud; dataless content must not be opened"));
    if (ov_base::is_symbolic_link(id->mode))
        return std::unexpected(Error::make(ErrorKind::PermissionDenied, "Symlink excluded"));
    // O_NOFOLLOW closes the gap if a link was put in place since the check.
    auto fd = platform::fs::open_directory_at(folder, std::string(name));
    if (!fd) return std::unexpected(Error::os(fd.error().value));
    return std::move(*fd);
}

namespace {

// The folder `path` opened one name at a time from "/" without links, and
// the folders on the way with their identities when `parents` asks for them.
Result<UniqueFd> descend(std::string_view path, std::vector<ScanFile>* parents) {
    if (path.empty() || path.front() != '/') return std::unexpected(input_error("Absolute path required"));
    auto root = openat(AT_FDCWD, "/");
    if (!root) return std::unexpected(root.error());
    const auto names = paths::names(path);
    for (auto name : names)
        if (name == "..") return std::unexpected(input_error("Path must not contain traversal components"));
    // Refused before anything is opened, whichever component holds it.
    if (has_nul(path)) return std::unexpected(input_error("NUL in path"));

    UniqueFd folder = std::move(*root);
    std::string current = "/";
    for (auto name : names) {
        if (parents) {
            auto id = identity_fd(folder.get());
            if (!id) return std::unexpected(id.error());
            // The identity is read before stepping down, so the list holds the folders above the
            // target but not the target: "/a/b" records "/" and "/a".
            parents->push_back(ScanFile{current, *id});
            current = paths::join(current, name);
        }
        auto next = openat(folder.get(), name);
        if (!next) return std::unexpected(next.error());
        // Replaced only now, because the old descriptor was the base for opening this one.
        folder = std::move(*next);
    }
    return folder;
}

}  // namespace

Result<OpenedPath> open_absolute_with_parents(std::string_view path) {
    OpenedPath out;
    auto opened = descend(path, &out.parents);
    if (!opened) return std::unexpected(opened.error());
    out.descriptor = std::move(*opened);
    return out;
}

Result<FileIdentity> read_identity(std::string_view path) {
    // The root has no parent or last name to split off, so it is opened and read through its own
    // descriptor.
    if (is_root(path)) {
        auto opened = descend(path, nullptr);
        if (!opened) return std::unexpected(opened.error());
        return identity_fd(opened->get());
    }
    auto split = parent_and_name(path);
    if (!split) return std::unexpected(split.error());
    // only the folder: the identities on the way are not asked for
    auto parent = descend(split->parent, nullptr);
    if (!parent) return std::unexpected(parent.error());
    // The last name is not opened, so the refusals in openat apply to the folders above it and not
    // to the entry itself.
    return identity_at(parent->get(), split->name);
}

// Once the root is open, folders_ holds one entry more than names_: folders_[0] is "/" and
// folders_[i + 1] is names_[i] opened from folders_[i]. Every exit must keep the two in step.
Result<FileIdentity> IdentityWalk::read(std::string_view path) {
    // Paths the walk cannot reuse folders for go to read_identity, which leaves the held folders
    // untouched and reports the same errors as a single read.
    if (path.empty() || path.front() != '/' || has_nul(path)) return read_identity(path);
    const auto names = paths::names(path);
    if (names.empty()) return read_identity(path);
    for (auto name : names)
        if (name == "..") return read_identity(path);
    const std::size_t parent = names.size() - 1;
    // Counts the leading folders held from the last read. The last name is left out because it is
    // looked up, not entered. After "/a/b/x", a read of "/a/c/y" shares only "a", so "/" and "a"
    // stay and just "c" is opened.
    std::size_t shared = 0;
    while (shared < names_.size() && shared < parent && names_[shared] == names[shared]) ++shared;
    if (folders_.empty()) {
        auto root = openat(AT_FDCWD, "/");
        if (!root) return std::unexpected(root.error());
        folders_.push_back(std::move(*root));
    }
    // Drops the folders below the shared part before going down again; the extra one kept is the
    // root.
    names_.resize(shared);
    folders_.resize(shared + 1);
    for (std::size_t i = shared; i < parent; ++i) {
        auto next = openat(folders_.back().get(), names[i]);
        // The folders opened so far stay paired with their names, so a later read can continue
        // from them.
        if (!next) return std::unexpected(next.error());
        folders_.push_back(std::move(*next));
        names_.emplace_back(names[i]);
    }
    return identity_at(folders_.back().get(), names.back());
}

// Unlike read_identity, this fails for "/" with "Missing parent", since the size is looked up by
// name within a parent folder.
Result<std::uint64_t> allocated_bytes(std::string_view path) {
    auto split = parent_and_name(path);
    if (!split) return std::unexpected(split.error());
    auto parent = open_absolute_with_parents(split->parent);
    if (!parent) return std::unexpected(parent.error());
    return allocated_at(parent->descriptor.get(), split->name);
}

}  // namespace ov_scan
