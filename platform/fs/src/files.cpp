#include <platform/fs/files.hpp>
#include "platform/random/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>


namespace platform::fs {
namespace {

Errno file_error() { return Errno{errno}; }

std::string join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    return base.back() == '/' ? base + name : base + "/" + name;
}

}  // namespace

Result<UniqueFd> open_following(const std::string& path, int flags) {
    if (path.find('\0') != std::string::npos) return std::unexpected(Errno{EINVAL});
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(file_error());
    return UniqueFd(fd);
}

Result<void> sync_fd(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(file_error());
    return {};
}

Result<void> truncate_fd(int fd, std::uint64_t length) {
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(length));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(file_error());
    return {};
}

Result<void> write_all_at(int fd, std::string_view data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(Errno{n < 0 ? errno : EIO});
    }
    return {};
}

Result<void> copy_file(int from, int to, std::uint64_t length) {
    loff_t in = 0, out = 0;
    bool fallback = false;
    while (static_cast<std::uint64_t>(in) < length && !fallback) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length - in, std::uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(from, &in, to, &out, step, 0);
        if (n > 0) continue;
        if (n == 0) return std::unexpected(Errno{EIO});
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            fallback = true;
            break;
        }
        return std::unexpected(file_error());
    }
    if (!fallback) return {};
    std::vector<char> buffer(std::size_t{1} << 20);
    while (static_cast<std::uint64_t>(in) < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - in, buffer.size()));
        auto got = read_at(from, std::span(buffer.data(), want), static_cast<std::uint64_t>(in));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(Errno{EIO});
        if (auto put = write_all_at(to, std::string_view(buffer.data(), *got), static_cast<std::uint64_t>(out)); !put)
            return put;
        in += static_cast<loff_t>(*got);
        out += static_cast<loff_t>(*got);
    }
    return {};
}

Result<void> rename_replacing(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
    if (from_name.find('\0') != std::string::npos || to_name.find('\0') != std::string::npos)
        return std::unexpected(Errno{EINVAL});
    if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) return std::unexpected(file_error());
    return {};
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    std::array<char, 65536> chunk;
    for (;;) {
        ssize_t n;
        do n = ::read(fd, chunk.data(), chunk.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(file_error());
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(Errno{EFBIG});
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

Result<void> replace_file_contents(int dir_fd, const std::string& name, std::string_view text, bool flushed) {
    if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(Errno{EINVAL});
    std::array<unsigned char, 8> random{};
    if (auto filled = platform::random::fill(std::as_writable_bytes(std::span(random))); !filled)
        return std::unexpected(Errno{filled.error()});
    std::string temporary = "." + name + ".";
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char byte : random) {
        temporary.push_back(digits[byte >> 4]);
        temporary.push_back(digits[byte & 0x0F]);
    }
    temporary += ".tmp";
    auto file = open_no_follow(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) return std::unexpected(file.error());
    auto fail = [&](Errno error) -> Result<void> {
        file->reset();
        (void)unlink_at(dir_fd, temporary);
        return std::unexpected(error);
    };
    if (auto mode = change_mode_fd(file->get(), 0600); !mode) return fail(mode.error());
    if (auto written = write_all(file->get(), text); !written) return fail(written.error());
    if (flushed) {
        if (auto synced = sync_fd(file->get()); !synced) return fail(synced.error());
    }
    file->reset();
    if (auto renamed = rename_replacing(dir_fd, temporary, dir_fd, name); !renamed) {
        (void)unlink_at(dir_fd, temporary);
        return std::unexpected(renamed.error());
    }
    return {};
}

PrivateFolder::~PrivateFolder() {
    if (!made_) return;
    if (folder_.valid()) {
        std::vector<std::string> names;
        std::array<std::byte, 32768> buffer;
        for (;;) {
            auto filled = read_directory_records(folder_.get(), buffer);
            if (!filled || *filled == 0) break;
            if (!decode_directory_records(std::span(buffer.data(), *filled), names)) break;
        }
        for (const auto& entry : names)
            if (entry != "." && entry != "..") (void)unlink_at(folder_.get(), entry);
        folder_.reset();
    }
    (void)remove_directory_at(parent_.get(), name_);
}

Result<void> PrivateFolder::make(const std::string& parent, const std::string& name) {
    if (made_ || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::unexpected(Errno{EINVAL});
    auto root = canonical_path(parent);
    if (!root) return std::unexpected(root.error());
    auto parent_fd = open_directory_at(AT_FDCWD, *root);
    if (!parent_fd) return std::unexpected(parent_fd.error());
    parent_ = std::move(*parent_fd);
    name_ = name;
    path_ = join(*root, name);
    if (auto made = make_directory_at(parent_.get(), name_, 0700); !made) return std::unexpected(made.error());
    made_ = true;
    auto folder = open_directory_at(parent_.get(), name_);
    if (!folder) return std::unexpected(folder.error());
    folder_ = std::move(*folder);
    if (auto mode = change_mode_fd(folder_.get(), 0700); !mode) return std::unexpected(mode.error());
    auto status = status_fd(folder_.get());
    if (!status) return std::unexpected(status.error());
    if (!S_ISDIR(status->mode) || status->owner != ::geteuid() || (status->mode & 07777) != 0700)
        return std::unexpected(Errno{EPERM});
    return {};
}

Result<UniqueFd> PrivateFolder::create_file(const std::string& name, int flags) {
    if (!folder_.valid()) return std::unexpected(Errno{EBADF});
    if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(Errno{EINVAL});
    auto file = open_no_follow(folder_.get(), name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) return std::unexpected(file.error());
    if (auto mode = change_mode_fd(file->get(), 0600); !mode) return std::unexpected(mode.error());
    return file;
}

}  // namespace platform::fs
