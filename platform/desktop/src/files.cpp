/*
 * Works on folders through open descriptors: names_in reads a whole listing first, then the
 * callers check each name relative to that descriptor. clear_previews deletes matching files in
 * one folder, while installed_bundles starts walk at each root and collects what it finds in one
 * shared list. Clearing reports some failures to its caller; the bundle search skips what it
 * cannot read.
 */
#include "platform/desktop/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>
#include <cstddef>
#include <string_view>

#include <platform/apps/apps.hpp>
#include <platform/fs/fs.hpp>

namespace platform::desktop {
namespace {

namespace pfs = platform::fs;

// A leading dot starts a hidden name, not an extension: ".jpg" gives nothing, "a.b.jpg" gives
// "jpg". The result points into `name`.
std::string_view extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The names in an open folder, "." and ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int folder) {
    std::array<std::byte, 32768> buffer;
    std::vector<std::string> names;
    for (;;) {
        auto filled = pfs::read_directory_records(folder, buffer);
        if (!filled) return std::nullopt;
        if (*filled == 0) break;
        // A failure midway discards the names already gathered, so callers never act on part of a
        // listing.
        if (!pfs::decode_directory_records(std::span(buffer.data(), *filled), names)) return std::nullopt;
    }
    std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
    return names;
}

void walk(int folder, const std::string& path, std::vector<InstalledBundle>& out, int depth) {
    // Deep enough for any real layout; bounded against a crafted one.
    if (depth > 32) return;
    auto names = names_in(folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (name.starts_with('.')) continue;
        auto status = pfs::status_at(folder, name);
        // A link reports its own type here, not its target's, so linked folders are skipped and
        // cannot lead the walk in a circle.
        if (!status || !S_ISDIR(status->mode)) continue;
        const std::string child = path + "/" + name;
        if (extension(name) == "app") {
            auto info = platform::apps::bundle_info(child);
            // A bundle whose information cannot be read is still listed, with its path alone.
            out.push_back({child, info ? std::optional(info->identifier) : std::nullopt,
                           info ? info->display_name : std::nullopt});
            continue;
        }
        // The parent stays open while its child is walked, so open descriptors grow with depth;
        // the depth limit bounds them too.
        if (auto inner = pfs::open_directory_at(folder, name)) walk(inner->get(), child, out, depth + 1);
    }
}

}  // namespace

std::expected<std::uint64_t, ClearError> clear_previews(const std::string& folder,
                                                        const std::function<void()>& before_open) {
    auto status = pfs::status_at(AT_FDCWD, folder);
    if (!status) {
        if (status.error().value == ENOENT) return 0;
        return std::unexpected(ClearError{false, "lstat " + folder, status.error().value});
    }
    if (S_ISLNK(status->mode)) return std::unexpected(ClearError{true, {}, 0});
    if (before_open) before_open();
    auto opened = pfs::open_no_follow(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    // A folder replaced by a link since the check fails to open here and counts as nothing
    // removed.
    if (!opened) return 0;
    auto names = names_in(opened->get());
    if (!names) return 0;
    std::uint64_t removed = 0;
    for (const auto& name : *names) {
        if (extension(name) != "jpg") continue;
        auto item = pfs::status_at(opened->get(), name);
        if (!item || !S_ISREG(item->mode)) continue;
        // The first failed removal ends the run. Files already removed stay removed, and their
        // count is not returned.
        if (auto gone = pfs::unlink_at(opened->get(), name); !gone)
            return std::unexpected(ClearError{false, "unlink " + folder + "/" + name, gone.error().value});
        ++removed;
    }
    return removed;
}

std::vector<InstalledBundle> installed_bundles(const std::vector<std::string>& roots) {
    std::vector<InstalledBundle> out;
    // Results are not compared across roots, so a bundle below two overlapping roots is listed
    // twice.
    for (const auto& root : roots)
        if (auto folder = pfs::open_no_follow(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_NONBLOCK))
            walk(folder->get(), root, out, 0);
    return out;
}

std::string device_name() {
    struct utsname name {};
    if (::uname(&name) != 0 || name.nodename[0] == '\0') return "Mac";
    return name.nodename;
}

}  // namespace platform::desktop
