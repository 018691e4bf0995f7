#include "platform/trash/home_trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ov_base/file_mode.hpp"
#include "platform/fs/fs.hpp"

namespace platform::trash {

namespace {

constexpr const char* kName = ".Trash";

std::unexpected<std::string> refuse(const std::string& trash, std::string why) {
    return std::unexpected(trash + " is not used: " + std::move(why));
}

std::string os_text(int error) { return std::strerror(error); }

// Whether what is at `.Trash` may serve as this user's Trash.
std::expected<void, std::string> judge(const fs::Status& status, const std::string& trash) {
    if (ov_base::is_symbolic_link(status.mode)) return refuse(trash, "it is a symbolic link");
    if (!ov_base::is_directory(status.mode)) return refuse(trash, "it is not a folder");
    if (status.owner != ::geteuid())
        return refuse(trash, "it belongs to user " + std::to_string(status.owner) + ", not to user " +
                                 std::to_string(::geteuid()));
    return {};
}

}  // namespace

std::expected<HomeTrash, std::string> prepare_home_trash(const std::string& home) {
    const std::string trash = (home.ends_with('/') ? home : home + "/") + kName;
    if (!home.starts_with('/')) return refuse(trash, "the home folder is not an absolute path");
    auto folder = fs::open_no_follow(AT_FDCWD, home, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!folder) {
        if (folder.error().value == ELOOP) return refuse(trash, "the home folder's path goes through a symbolic link");
        return refuse(trash, "the home folder cannot be opened (" + os_text(folder.error().value) + ")");
    }

    // Two tries: something may appear between the look and the mkdir.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto status = fs::status_at(folder->get(), kName)) {
            if (auto fit = judge(*status, trash); !fit) return std::unexpected(fit.error());
            return HomeTrash::present;
        } else if (status.error().value != ENOENT) {
            return refuse(trash, "it cannot be examined (" + os_text(status.error().value) + ")");
        }
        auto made = fs::make_directory_at(folder->get(), kName, 0700);
        if (!made && made.error().value == EEXIST) continue;
        if (!made) return refuse(trash, "it cannot be made (" + os_text(made.error().value) + ")");
        // Something else may have been renamed to the name since the mkdir:
        // the folder is judged on the descriptor, and only then is its mode
        // changed, through that same descriptor.
        auto created = fs::open_directory_at(folder->get(), kName);
        if (!created) {
            if (created.error().value == ELOOP) return refuse(trash, "it is a symbolic link");
            if (created.error().value == ENOTDIR) return refuse(trash, "it is not a folder");
            return refuse(trash, "it was made but cannot be opened (" + os_text(created.error().value) + ")");
        }
        auto status = fs::status_fd(created->get());
        if (!status) return refuse(trash, "it cannot be examined (" + os_text(status.error().value) + ")");
        if (auto fit = judge(*status, trash); !fit) return std::unexpected(fit.error());
        // The umask may have narrowed it; it must be exactly 0700 either way.
        if (auto mode = fs::change_mode_fd(created->get(), 0700); !mode)
            return refuse(trash, "its mode cannot be set (" + os_text(mode.error().value) + ")");
        return HomeTrash::made;
    }
    return refuse(trash, "it keeps changing while it is made");
}

}  // namespace platform::trash
