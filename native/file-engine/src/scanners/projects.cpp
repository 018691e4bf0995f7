/*
 * Searches folders for Flutter projects with an explicit stack and reports the build output found
 * in each one. A folder is a project when it holds pubspec.lock and a pubspec.yaml that names the
 * SDK; its outputs are added and the search goes no deeper there. Whether Git proves an output to
 * be generated decides if it is offered for the trash or only with guidance. Proven outputs are
 * also put into generated_roots, which scan_personal reads later, so discovery has to run before
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include <ov_base/utf8.hpp>
#include <platform/fs/fs.hpp>

#include "directory.hpp"
#include "ov_native/engine.hpp"
#include "scanners/operations.hpp"
#include <ov_base/paths.hpp>

namespace ov_native::scanners {
namespace {

namespace pfs = platform::fs;

// One budget for all roots together, so a large first root can use up the visits of those after
// it.
constexpr int kVisitLimit = 3000;
// The root has depth 0 and folders down to depth 3 are listed. Their children at depth 4 are still
// tested for being a project, but not listed: under root "code", code/a/b/c/d is the deepest that
// can be found.
constexpr std::size_t kListingDepth = 3;
// A manifest is a few kilobytes; a larger one is not read into memory.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr const char* kLimitReached = "Project discovery limit reached; choose a folder for additional projects";
constexpr std::array<std::string_view, 5> kDefaultRoots{"Desktop/code", "code", "Development", "Developer", "Projects"};
constexpr std::array<std::string_view, 2> kOutputs{"build", ".dart_tool"};
constexpr const char* kProvenReason =
    "Flutter output is ignored by Git and contains no tracked files. Quit builds before cleanup. Packages and "
    "project sources remain; future builds regenerate this output.";
constexpr const char* kUnprovenReason =
    "Generated output could not be verified against tracked files and ignore rules. Review through Flutter; "
    "automatic cleanup is unavailable.";

// Applied to children only; a root passed in by the caller is searched even if it bears one of
// these names.
bool never_entered(std::string_view name) {
    return name.starts_with('.') || name == "build" || name == "node_modules" || name == "Pods" || name == "vendor";
}

// Follows links, so a dangling link counts as absent, and so does a path whose status cannot be
// read.
bool exists(const std::string& path) { return pfs::status_following(AT_FDCWD, path).has_value(); }

// The manifest names the Flutter SDK. Opened without following a link and
// without blocking on a FIFO; unreadable, oversized or not UTF-8 is no.
bool names_flutter(const std::string& manifest) {
    auto file = pfs::open_no_follow(AT_FDCWD, manifest, O_RDONLY | O_NONBLOCK);
    if (!file) return false;
    auto status = pfs::status_fd(file->get());
    if (!status || !S_ISREG(status->mode) || status->size > kManifestLimit) return false;
    // The extra byte reveals a file that grew after its status was read: with a size of 100, a
    // read of 101 bytes is refused below. A shorter read is accepted and trimmed.
    std::string text(status->size + 1, '\0');
    auto read = pfs::read_at(file->get(), text);
    if (!read || *read > status->size) return false;
    text.resize(*read);
    return ov_base::valid_utf8(text) && text.find("sdk: flutter") != std::string::npos;
}

}  // namespace

Result<void> discover_flutter_projects(ScanOperations& ops, std::string_view home, TextSet& generated_roots,
                                       const std::string& job, const std::optional<std::vector<std::string>>& roots) {
    std::vector<std::string> chosen;
    if (roots) {
        chosen = *roots;
    } else {
        for (const auto relative : kDefaultRoots) chosen.push_back(ov_base::paths::join_from_root(home, relative));
    }
    int visits = 0;
    for (const auto& root : chosen) {
        if (root.find('\0') != std::string::npos || !exists(root)) continue;
        std::vector<std::pair<std::string, std::size_t>> stack{{ov_base::paths::standardize(root), 0}};
        while (!stack.empty()) {
            // Moved out before pop_back, which destroys the element.
            auto [folder, depth] = std::move(stack.back());
            stack.pop_back();
            if (auto checked = ops.check_cancellation(job); !checked) return checked;
            // Counted before the checks below, so protected and unreadable folders use up visits
            // too. Visit 3001 ends the search as a success, and what was added until then stays.
            if (++visits > kVisitLimit) {
                ops.progress(job, kLimitReached, true);
                return {};
            }
            auto status = OVIdentity::read(folder);
            if (!status || !S_ISDIR(status->mode)) continue;
            if (ops.is_protected(folder, false, false)) continue;

            // The lock file is looked for first, which spares opening a manifest in folders that
            // have none.
            if (exists(ov_base::paths::join_from_root(folder, "pubspec.lock")) &&
                names_flutter(ov_base::paths::join_from_root(folder, "pubspec.yaml"))) {
                const std::string project_name(ov_base::paths::display_name(folder));
                for (const auto name : kOutputs) {
                    const std::string output = ov_base::paths::join_from_root(folder, name);
                    if (!exists(output)) continue;
                    // A failed Git check is treated like a "no": the output is still listed, but
                    // for review with the "guide" action, and the search continues.
                    auto proven = ops.git_proves_generated(folder, std::string(name));
                    const bool generated = proven && *proven;
                    if (generated) generated_roots.insert(output);
                    if (auto added =
                            ops.add(output, project_name + ": " + std::string(name), "Flutter build output",
                                    generated ? kProvenReason : kUnprovenReason, generated ? "recommended" : "review",
                                    std::nullopt, generated ? "trash" : "guide", job);
                        !added)
                        return added;
                }
                continue;  // nothing inside a project is searched
            }
            if (depth > kListingDepth) continue;
            auto handle = pfs::open_directory_at(AT_FDCWD, folder);
            if (!handle) continue;
            std::vector<std::string> names;
            // A listing that fails halfway may have left some names behind; they are dropped so
            // that the folder counts as empty.
            if (!list_names(handle->get(), names)) names.clear();
            for (const auto& name : names) {
                if (never_entered(name)) continue;
                std::string child = ov_base::paths::join_from_root(folder, name);
                auto identity = OVIdentity::read(child);
                // Only folders are pushed, so plain files do not use up the visit limit. The
                // identity is read again when the folder is popped, since it may have changed by
                // then.
                if (!identity || !S_ISDIR(identity->mode)) continue;
                stack.emplace_back(std::move(child), depth + 1);
            }
        }
    }
    return {};
}

}  // namespace ov_native::scanners
