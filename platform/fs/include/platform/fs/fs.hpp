#pragma once
// File-system calls that must never follow a symbolic link, and bulk
// directory reads. Everything here answers the OS error number on failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov_base/unique_fd.hpp"

namespace platform::fs {

using ov_base::UniqueFd;

struct Errno {
    int value = 0;
};

template <class T>
using Result = std::expected<T, Errno>;

// The file status fields the scanner uses. Linux has no BSD file flags, so
// `flags` is 0 unless a test status provider sets it.
struct Status {
    std::uint64_t device = 0;  // makedev(major, minor)
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint32_t modified_nanos = 0;
    std::int64_t changed = 0;
    std::uint32_t changed_nanos = 0;
    std::uint64_t blocks = 0;  // 512-byte units
    std::uint32_t flags = 0;
    std::uint32_t owner = 0;  // user id
};

// Status of an open descriptor.
Result<Status> status_fd(int fd);
// Status of `name` relative to `dir_fd`, not following a final link.
// `name` must not contain a NUL byte (callers check).
Result<Status> status_at(int dir_fd, const std::string& name);
// Status of `relative` below `dir_fd`, refusing a link in any component,
// the last one included (ELOOP).
Result<Status> status_beneath(int dir_fd, const std::string& relative);
// The same for a NUL-terminated path; a single name costs one statx call.
Result<Status> status_beneath(int dir_fd, const char* relative);

// Status of what `path` names with every link followed. Only for a cheap
// filter before a check that follows none; never for a file the system
// changes.
Result<Status> status_followed(const std::string& path);

// The absolute path without links, "." or ".." that `path` resolves to
// (realpath): for naming a program, never for a file the system changes.
Result<std::string> canonical_path(const std::string& path);

// Status of what `name` leads to, a final link followed (existence tests).
Result<Status> status_following(int dir_fd, const std::string& name);

// faccessat(dir_fd, name, how, AT_EACCESS): whether this process may read,
// write or execute (R_OK, W_OK, X_OK) what `name` leads to.
Result<void> access_at(int dir_fd, const std::string& name, int how);

// Capacity of the volume that holds `name` relative to `dir_fd` (a final
// link is not followed), from statvfs: every byte, and the bytes an
// unprivileged user may still write. A file system that does not implement
// statfs answers 0 in every field, so a total of 0 means the space is unknown.
struct VolumeSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};
Result<VolumeSpace> volume_space(int dir_fd, const std::string& name);

// openat(dir_fd, name, O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC).
Result<UniqueFd> open_directory_at(int dir_fd, const std::string& name);

// openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC): one NUL-terminated
// name below an open folder, never a link (ELOOP).
Result<UniqueFd> open_at(int dir_fd, const char* name, int flags);

// The soft limit on descriptors this process may hold open (RLIMIT_NOFILE).
std::uint64_t open_file_limit() noexcept;

// Opens `path` (absolute, or relative to `dir_fd`) without following a
// symbolic link anywhere, the last component included (ELOOP). Uses
// openat2(RESOLVE_NO_SYMLINKS); where the kernel lacks it, walks the path
// one component at a time with O_NOFOLLOW. O_CLOEXEC is always added.
Result<UniqueFd> open_no_follow(int dir_fd, const std::string& path, int flags, unsigned mode = 0);

// Reads from `fd` until `buffer` is full or the end of the file, retrying
// interrupted reads; answers the number of bytes read.
Result<std::size_t> read_up_to(int fd, std::span<char> buffer);
// One read of at most the buffer's size, retrying an interrupted one: what a
// pipe or a file has now, 0 at its end.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

// mkdirat(dir_fd, name, mode): the mode is narrowed by the umask; a name
// that exists, a link included, is EEXIST and left as it is.
Result<void> make_directory_at(int dir_fd, const std::string& name, unsigned mode);

// unlinkat(dir_fd, name, AT_REMOVEDIR): removes an empty folder, never
// following a link.
Result<void> remove_directory_at(int dir_fd, const std::string& name);

// fchmod: sets the permission bits of an open file or folder exactly (no umask).
Result<void> change_mode_fd(int fd, unsigned mode);

// Writes all of `data` to a blocking descriptor, continuing after partial
// and interrupted writes; a write that makes no progress is EIO.
Result<void> write_all(int fd, std::string_view data);

// renameat2(RENAME_NOREPLACE): never overwrites (EEXIST).
Result<void> rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);

// Reads from `offset` until `buffer` is full or the file ends (pread);
// answers the number of bytes read.
Result<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset = 0);

// unlinkat(dir_fd, name, 0): removes a name, never a folder, never
// following a link (the link itself goes).
Result<void> unlink_at(int dir_fd, const std::string& name);

// The text of the symbolic link `name` relative to `dir_fd` (readlinkat);
// EINVAL when it is no link.
Result<std::string> read_link_at(int dir_fd, const std::string& name);

// Reads one batch of raw directory records (getdents64) into `buffer`.
// Answers the number of bytes filled; 0 at the end of the directory.
Result<std::size_t> read_directory_records(int dir_fd, std::span<std::byte> buffer);

// Decodes a batch of getdents64 records and appends each name (dot
// entries included) to `names`. Answers false at the first record that is
// malformed: a header that does not fit, a length that is unaligned, too
// short or past the batch, or a name that is empty, lacks its NUL within
// the record or holds "/". Names decoded before it stay appended.
bool decode_directory_records(std::span<const std::byte> batch, std::vector<std::string>& names);

// The portable directory reader (readdir) over a duplicate of `dir_fd`, for
// file systems that cannot read records in bulk; the caller keeps its own
// descriptor.
class DirectoryStream {
public:
    static Result<DirectoryStream> open(int dir_fd);
    DirectoryStream(DirectoryStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirectoryStream& operator=(DirectoryStream&& other) noexcept;
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream();

    // The next name, "." and ".." included; none at the end.
    Result<std::optional<std::string>> next();

private:
    explicit DirectoryStream(void* dir) : dir_(dir) {}
    void* dir_ = nullptr;  // DIR*
};

// Moves the offset of `fd` back to its start, so a folder is read again from
// its first entry.
Result<void> rewind(int fd);

}  // namespace platform::fs
