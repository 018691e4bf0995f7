#include <platform/fs/fs.hpp>
#include <platform/fs/testing.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_base/saturating.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::fs {
namespace {

std::atomic<const testing::StatusProvider*> g_status_provider{nullptr};
std::atomic<const testing::RecordReader*> g_record_reader{nullptr};
std::atomic<const testing::VolumeAnswer*> g_volume_answer{nullptr};
std::atomic<bool> g_force_no_openat2{false};
// 0: not yet tried, 1: present, 2: the kernel answered ENOSYS.
std::atomic<int> g_openat2_state{0};

Errno last_error() { return Errno{errno}; }

Result<Status> from_statx(int rc, const struct statx& sx, testing::StatusCall call) {
    if (rc != 0) return std::unexpected(last_error());
    Status st;
    st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.inode = sx.stx_ino;
    st.mode = sx.stx_mode;
    st.links = sx.stx_nlink;
    st.size = sx.stx_size;
    st.modified = sx.stx_mtime.tv_sec;
    st.modified_nanos = sx.stx_mtime.tv_nsec;
    st.changed = sx.stx_ctime.tv_sec;
    st.changed_nanos = sx.stx_ctime.tv_nsec;
    st.blocks = sx.stx_blocks;
    st.owner = sx.stx_uid;
    st.flags = 0;
    if (const auto* provider = g_status_provider.load(std::memory_order_acquire)) (*provider)(call, st);
    return st;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS;

Result<UniqueFd> raw_openat(int dir_fd, const char* name, int flags, unsigned mode) {
    int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
}

// One component at a time from the start folder, each opened with
// O_NOFOLLOW; used where openat2 is missing.
Result<UniqueFd> open_by_components(int dir_fd, const std::string& path, int flags, unsigned mode) {
    if (path.empty()) return std::unexpected(Errno{ENOENT});
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) parts.emplace_back(path, i, j - i);
        i = j;
    }
    const bool absolute = path.front() == '/';
    if (parts.empty()) return raw_openat(AT_FDCWD, "/", flags, mode);  // "/" itself
    if (path.back() == '/') flags |= O_DIRECTORY;

    UniqueFd owned;
    int current = dir_fd;
    if (absolute) {
        auto root = raw_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
        if (!root) return std::unexpected(root.error());
        owned = std::move(*root);
        current = owned.get();
    }
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        auto next = raw_openat(current, parts[k].c_str(), O_PATH | O_NOFOLLOW, 0);
        if (!next) return std::unexpected(next.error());
        auto st = status_fd(next->get());
        if (!st) return std::unexpected(st.error());
        if (ov_base::is_symbolic_link(st->mode)) return std::unexpected(Errno{ELOOP});
        if (!ov_base::is_directory(st->mode)) return std::unexpected(Errno{ENOTDIR});
        owned = std::move(*next);
        current = owned.get();
    }
    auto last = raw_openat(current, parts.back().c_str(), flags | O_NOFOLLOW, mode);
    if (!last) return std::unexpected(last.error());
    if (flags & O_PATH) {
        // O_PATH|O_NOFOLLOW opens a link itself; refuse it like openat2 does.
        auto st = status_fd(last->get());
        if (!st) return std::unexpected(st.error());
        if (ov_base::is_symbolic_link(st->mode)) return std::unexpected(Errno{ELOOP});
    }
    return last;
}

}  // namespace

Result<Status> status_fd(int fd) {
    struct statx sx {};
    int rc = ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &sx);
    return from_statx(rc, sx, testing::StatusCall::fd);
}

Result<Status> status_at(int dir_fd, const std::string& name) {
    struct statx sx {};
    int rc = ::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &sx);
    return from_statx(rc, sx, testing::StatusCall::at);
}

Result<Status> status_beneath(int dir_fd, const std::string& relative) {
    if (relative.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    return status_beneath(dir_fd, relative.c_str());
}

Result<Status> status_beneath(int dir_fd, const char* relative) {
    struct statx sx {};
    if (std::strchr(relative, '/') == nullptr) {
        // One name has no folder on the way to hold a link: a status read
        // that does not follow it, and a link refused as the open would.
        int rc = ::statx(dir_fd, relative, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &sx);
        if (rc == 0 && S_ISLNK(sx.stx_mode)) return std::unexpected(Errno{ELOOP});
        return from_statx(rc, sx, testing::StatusCall::beneath);
    }
    auto fd = open_no_follow(dir_fd, relative, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    int rc = ::statx(fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &sx);
    return from_statx(rc, sx, testing::StatusCall::beneath);
}

Result<Status> status_followed(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    struct statx sx {};
    int rc = ::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, kStatxMask, &sx);
    return from_statx(rc, sx, testing::StatusCall::followed);
}

Result<std::string> canonical_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(last_error());
    return std::string(resolved);
}

Result<Status> status_following(int dir_fd, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    struct statx sx {};
    int rc = ::statx(dir_fd, name.c_str(), AT_NO_AUTOMOUNT, kStatxMask, &sx);
    return from_statx(rc, sx, testing::StatusCall::at);
}

Result<void> access_at(int dir_fd, const std::string& name, int how) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    if (::faccessat(dir_fd, name.c_str(), how, AT_EACCESS) != 0) return std::unexpected(last_error());
    return {};
}

namespace {
// Block counts in bytes, stopping at the top: 2^52 free blocks of 4 KiB
// must not wrap to nothing free.
VolumeSpace volume_space_of(const testing::VolumeBlocks& answer) noexcept {
    const std::uint64_t unit = answer.fragment_size != 0 ? answer.fragment_size : answer.block_size;
    return VolumeSpace{ov_base::saturating_mul(answer.blocks, unit),
                       ov_base::saturating_mul(answer.available_blocks, unit)};
}
}  // namespace

Result<VolumeSpace> volume_space(int dir_fd, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    // O_PATH opens anything, even what this process may not read.
    auto fd = raw_openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW, 0);
    if (!fd) return std::unexpected(fd.error());
    struct statvfs sv {};
    if (::fstatvfs(fd->get(), &sv) != 0) return std::unexpected(last_error());
    testing::VolumeBlocks answer{sv.f_blocks, sv.f_bavail, sv.f_frsize, sv.f_bsize};
    if (const auto* provider = g_volume_answer.load(std::memory_order_acquire)) (*provider)(answer);
    return volume_space_of(answer);
}

Result<UniqueFd> open_directory_at(int dir_fd, const std::string& name) {
    return raw_openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY, 0);
}

std::uint64_t open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<UniqueFd> open_at(int dir_fd, const char* name, int flags) {
    return raw_openat(dir_fd, name, flags | O_NOFOLLOW, 0);
}

Result<UniqueFd> open_no_follow(int dir_fd, const std::string& path, int flags, unsigned mode) {
    if (path.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    if (!g_force_no_openat2.load(std::memory_order_acquire) && g_openat2_state.load(std::memory_order_relaxed) != 2) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            g_openat2_state.store(1, std::memory_order_relaxed);
            return UniqueFd(static_cast<int>(fd));
        }
        if (errno != ENOSYS) return std::unexpected(last_error());
        g_openat2_state.store(2, std::memory_order_relaxed);
    }
    return open_by_components(dir_fd, path, flags, mode);
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

Result<std::size_t> read_up_to(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
    return filled;
}

Result<void> make_directory_at(int dir_fd, const std::string& name, unsigned mode) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
    if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n =
            ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
    return filled;
}

Result<void> unlink_at(int dir_fd, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> remove_directory_at(int dir_fd, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> change_mode_fd(int fd, unsigned mode) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(Errno{n < 0 ? errno : EIO});
    }
    return {};
}

Result<std::string> read_link_at(int dir_fd, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    // A link text that fills the buffer may have been cut; grow and retry.
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(last_error());
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        if (text.size() >= (std::size_t{1} << 20)) return std::unexpected(Errno{ENAMETOOLONG});
        text.resize(text.size() * 2);
    }
}

Result<std::size_t> read_directory_records(int dir_fd, std::span<std::byte> buffer) {
    if (const auto* reader = g_record_reader.load(std::memory_order_acquire)) return (*reader)(dir_fd, buffer);
    long n = ::syscall(SYS_getdents64, dir_fd, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

bool decode_directory_records(std::span<const std::byte> batch, std::vector<std::string>& names) {
    // struct linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
    constexpr std::size_t kNameOffset = 19;
    constexpr std::size_t kSmallest = kNameOffset + 1;  // one NUL at least
    const auto* base = reinterpret_cast<const char*>(batch.data());
    const std::size_t n = batch.size();
    std::size_t offset = 0;
    while (offset < n) {
        if (n - offset < kSmallest) return false;
        std::uint16_t reclen = 0;
        std::memcpy(&reclen, base + offset + 16, sizeof reclen);
        if (reclen < kSmallest || reclen % 8 != 0 || reclen > n - offset) return false;
        const char* name = base + offset + kNameOffset;
        const std::size_t room = reclen - kNameOffset;
        const void* nul = std::memchr(name, '\0', room);
        if (nul == nullptr) return false;
        const std::size_t length = static_cast<const char*>(nul) - name;
        if (length == 0 || std::memchr(name, '/', length) != nullptr) return false;
        names.emplace_back(name, length);
        offset += reclen;
    }
    return true;
}

DirectoryStream::~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept {
    if (this != &other) {
        if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

Result<DirectoryStream> DirectoryStream::open(int dir_fd) {
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(Errno{errno});
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        UniqueFd owned(copy);
        return std::unexpected(Errno{error});
    }
    return DirectoryStream(dir);
}

Result<std::optional<std::string>> DirectoryStream::next() {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
        if (errno == 0) return std::optional<std::string>{};
        return std::unexpected(Errno{errno});
    }
    return std::optional<std::string>(std::string(entry->d_name));
}

Result<void> rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(Errno{errno});
    return {};
}

namespace testing {

ScopedStatusProvider::ScopedStatusProvider(StatusProvider provider)
    : provider_(std::move(provider)), previous_(g_status_provider.exchange(&provider_)) {}
ScopedStatusProvider::~ScopedStatusProvider() { g_status_provider.store(previous_); }

ScopedRecordReader::ScopedRecordReader(RecordReader reader)
    : reader_(std::move(reader)), previous_(g_record_reader.exchange(&reader_)) {}
ScopedRecordReader::~ScopedRecordReader() { g_record_reader.store(previous_); }

ScopedVolumeAnswer::ScopedVolumeAnswer(VolumeAnswer answer)
    : answer_(std::move(answer)), previous_(g_volume_answer.exchange(&answer_)) {}
ScopedVolumeAnswer::~ScopedVolumeAnswer() { g_volume_answer.store(previous_); }

ScopedNoOpenat2::ScopedNoOpenat2() : previous_(g_force_no_openat2.exchange(true)) {}
ScopedNoOpenat2::~ScopedNoOpenat2() { g_force_no_openat2.store(previous_); }

}  // namespace testing
}  // namespace platform::fs
