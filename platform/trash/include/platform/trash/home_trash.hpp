#pragma once
// The home folder's Trash, which a Linux home does not come with: made at
// start when it is missing, refused when it is not plainly this user's own
// folder. Nothing else ever creates or repairs it.

#include <expected>
#include <string>

namespace platform::trash {

enum class HomeTrash {
    present,  // already this user's folder
    made,     // created, mode 0700
};

// Makes `home`/.Trash with mode 0700 when nothing is there. A link, a file,
// or a folder of another user is left as it is and refused with the
// sentence the log shows; so is a home reached through a link.
std::expected<HomeTrash, std::string> prepare_home_trash(const std::string& home);

}  // namespace platform::trash
