#pragma once
// Whole-file work: opening a file the user named, flushing, replacing a file
// by a finished temporary, and private folders for passing files to a child.

#include <cstdint>
#include <string>
#include <string_view>

#include <platform/fs/fs.hpp>

namespace platform::fs {

// open(path, flags | O_CLOEXEC), links followed: for reading a file the
// user or a caller named, never for one the system changes.
Result<UniqueFd> open_following(const std::string& path, int flags);

// fsync.
Result<void> sync_fd(int fd);

// ftruncate: cuts or extends the file to `length` bytes.
Result<void> truncate_fd(int fd, std::uint64_t length);

// Writes all of `data` at `offset` (pwrite), continuing after partial and
// interrupted writes; the descriptor's own position does not move.
Result<void> write_all_at(int fd, std::string_view data, std::uint64_t offset);

// Copies `length` bytes from the start of `from` to the start of `to` with
// copy_file_range (the file system's own copy where it has one), falling
// back to reads and writes where the kernel cannot; a source that ends
// early is EIO.
Result<void> copy_file(int from, int to, std::uint64_t length);

// renameat: replaces `to_name` if it exists (a link there is replaced, not
// followed). Only for putting a finished temporary of our own in place.
Result<void> rename_replacing(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);

// Reads what `fd` holds from its current offset to the end; a file larger
// than `limit` bytes is EFBIG.
Result<std::string> read_to_end(int fd, std::size_t limit);

// `text` written to `name` in the folder `dir_fd` as a whole: into a new
// temporary beside it (O_EXCL, no link followed, 0600), flushed, then
// renamed over `name`. The temporary is removed when anything fails. A file
// that is only a cache of what can be made again may skip the flush: it is
// still never seen half-written.
Result<void> replace_file_contents(int dir_fd, const std::string& name, std::string_view text, bool flushed = true);

// A folder of our own in a shared place: made alone (no parents) with mode
// 0700 and proven a folder of this user with exactly that mode before
// anything goes into it. Destroying it removes the files it holds (a flat
// folder) and then the folder, ignoring errors.
class PrivateFolder {
public:
    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    // Makes `name` in the folder `parent` (links in `parent`'s own path
    // are resolved first: they are the system's; below it nothing is
    // followed).
    Result<void> make(const std::string& parent, const std::string& name);

    // Creates `name` inside, O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 exactly,
    // opened with `flags` (O_WRONLY or O_RDWR, and the like).
    Result<UniqueFd> create_file(const std::string& name, int flags);

    int fd() const noexcept { return folder_.get(); }
    const std::string& path() const noexcept { return path_; }
    bool made() const noexcept { return made_; }

private:
    UniqueFd parent_;
    UniqueFd folder_;
    std::string name_;
    std::string path_;
    bool made_ = false;
};

}  // namespace platform::fs
