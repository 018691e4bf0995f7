#pragma once
// The desktop services' own file work: removing the application's photo
// previews and listing installed application bundles.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct ClearError {
    bool linked_folder = false;  // the folder itself is a symbolic link
    std::string operation;       // else: what failed, with its error number
    int code = 0;
};

// Removes every regular file named "*.jpg" (exactly that extension) directly
// in `folder`: the folder is opened from "/" without following a link, and
// each name is checked with a no-follow status and unlinked relative to it,
// so a link swapped in anywhere redirects nothing. A missing or unlistable
// folder removes nothing. `before_open` runs between the check of the folder
// and its opening (tests swap things there).
std::expected<std::uint64_t, ClearError> clear_previews(const std::string& folder,
                                                        const std::function<void()>& before_open = {});

struct InstalledBundle {
    std::string path;
    std::optional<std::string> identifier;    // CFBundleIdentifier
    std::optional<std::string> display_name;  // CFBundleDisplayName
};

// Every "*.app" folder (case-sensitive) below the roots, in walk order,
// without entering hidden items, links or the bundles themselves. A root or
// folder that cannot be read is passed over.
std::vector<InstalledBundle> installed_bundles(const std::vector<std::string>& roots);

// The host name, or "Mac" when there is none.
std::string device_name();

}  // namespace platform::desktop
