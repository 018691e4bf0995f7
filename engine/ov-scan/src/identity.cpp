#include <ov_scan/identity.hpp>
#include <ov_scan/paths.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace ov_scan {
namespace {

Error invalid_input(const char* sentence) { return Error::make(ErrorKind::InvalidInput, sentence); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

struct ParentAndName {
    std::string parent;
    std::string name;
};

// The parent folder and last name of a path, as identity and size reads need them.
Result<ParentAndName> parent_and_name(std::string_view path) {
    if (path.empty()) return std::unexpected(invalid_input("Missing parent"));
    if (has_nul(path)) return std::unexpected(invalid_input("NUL in path"));
    PathComponents parts = split_path(path);
    if (parts.absolute && parts.names.empty()) return std::unexpected(invalid_input("Missing parent"));  // the root
    if (parts.names.empty() || parts.names.back() == "..") return std::unexpected(invalid_input("Missing name"));
    ParentAndName out;
    if (parts.absolute) out.parent = "/";
    for (std::size_t i = 0; i + 1 < parts.names.size(); ++i) out.parent = join_path(out.parent, parts.names[i]);
    out.name = std::string(parts.names.back());
    return out;
}

bool is_root(std::string_view path) {
    PathComponents parts = split_path(path);
    return parts.absolute && parts.names.empty();
}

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

std::uint64_t allocated_from_blocks(std::uint64_t blocks) noexcept {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 55;  // 2^55 * 512 == 2^64
    return blocks >= kLimit ? UINT64_MAX : blocks * 512;
}

Result<FileIdentity> identity_fd(int descriptor) {
    auto st = platform::fs::status_fd(descriptor);
    if (!st) return std::unexpected(Error::os(st.error().value));
    return identity_from_status(*st);
}

Result<FileIdentity> identity_at(int folder, std::string_view name) {
    if (has_nul(name)) return std::unexpected(invalid_input("NUL in path"));
    auto st = platform::fs::status_at(folder, std::string(name));
    if (!st) return std::unexpected(Error::os(st.error().value));
    return identity_from_status(*st);
}

Result<std::uint64_t> allocated_at(int folder, std::string_view name) {
    if (has_nul(name)) return std::unexpected(invalid_input("NUL in path"));
    auto st = platform::fs::status_at(folder, std::string(name));
    if (!st) return std::unexpected(Error::os(st.error().value));
    return allocated_from_blocks(st->blocks);
}

Result<UniqueFd> openat(int folder, std::string_view name) {
    auto id = identity_at(folder, name);
    if (!id) return std::unexpected(id.error());
    // Dataless comes first: such an entry is refused even when it is also a link.
    if (id->dataless())
        return std::unexpected(
            Error::make(ErrorKind::PermissionDenied, "Stored in iCloud; dataless content must not be opened"));
    if ((id->mode & S_IFMT) == S_IFLNK) return std::unexpected(Error::make(ErrorKind::PermissionDenied, "Symlink excluded"));
    // O_NOFOLLOW closes the gap if a link was put in place since the check.
    auto fd = platform::fs::open_directory_at(folder, std::string(name));
    if (!fd) return std::unexpected(Error::os(fd.error().value));
    return std::move(*fd);
}

Result<OpenedPath> open_absolute_with_parents(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::unexpected(invalid_input("Absolute path required"));
    auto root = openat(AT_FDCWD, "/");
    if (!root) return std::unexpected(root.error());
    PathComponents parts = split_path(path);
    for (auto name : parts.names)
        if (name == "..") return std::unexpected(invalid_input("Path must not contain traversal components"));
    // Refused before anything is opened, whichever component holds it.
    if (has_nul(path)) return std::unexpected(invalid_input("NUL in path"));

    OpenedPath out;
    out.descriptor = std::move(*root);
    std::string current = "/";
    for (auto name : parts.names) {
        auto id = identity_fd(out.descriptor.get());
        if (!id) return std::unexpected(id.error());
        out.parents.push_back(ScanFile{current, *id});
        auto next = openat(out.descriptor.get(), name);
        if (!next) return std::unexpected(next.error());
        out.descriptor = std::move(*next);
        current = join_path(current, name);
    }
    return out;
}

Result<FileIdentity> read_identity(std::string_view path) {
    if (is_root(path)) {
        auto opened = open_absolute_with_parents(path);
        if (!opened) return std::unexpected(opened.error());
        return identity_fd(opened->descriptor.get());
    }
    auto split = parent_and_name(path);
    if (!split) return std::unexpected(split.error());
    auto parent = open_absolute_with_parents(split->parent);
    if (!parent) return std::unexpected(parent.error());
    return identity_at(parent->descriptor.get(), split->name);
}

Result<std::uint64_t> allocated_bytes(std::string_view path) {
    auto split = parent_and_name(path);
    if (!split) return std::unexpected(split.error());
    auto parent = open_absolute_with_parents(split->parent);
    if (!parent) return std::unexpected(parent.error());
    return allocated_at(parent->descriptor.get(), split->name);
}

}  // namespace ov_scan
