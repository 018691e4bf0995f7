/*
 * Walks one personal folder a single time and draws two results from it. Large files, and
 * installers in Downloads, become review findings as soon as they are met, while regular files of
 * 1 MiB or more are gathered into buckets keyed by their exact size. The buckets are compared for
 * duplicates only after the walk has ended. Cancellation or a failed add ends the scan with that
 * error; an unreadable entry does not.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ov_base/utf8.hpp>
#include <platform/fs/fs.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "scanners/operations.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native::scanners {
namespace {

constexpr std::int64_t kCandidateBytes = 1'048'576;
constexpr std::int64_t kLargeBytes = 104'857'600;
constexpr const char* kReason =
    "Personal file. Size alone does not mean it is unnecessary. Preview and keep anything you need.";

bool installer_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // The length counts the dot, so "a.zip" gives 5 - 1 = 4 and passes, while "a.jpeg" gives 5 and
    // fails. A name such as ".zip" has its dot at 0 and counts as having no extension.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return false;
    char lower[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = name[dot + 1 + i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view extension(lower, 3);
    return extension == "dmg" || extension == "pkg" || extension == "zip" || extension == "iso";
}

}  // namespace

Result<void> scan_personal(ScanOperations& ops, const ScanState& state, ProgressState& progress,
                           const std::string& folder, const std::string& job) {
    const std::string root = ov_base::paths::standardize(folder);
    // A folder that is absent is an empty success, so the caller's scan goes on to its next phase.
    if (root.find('\0') != std::string::npos || !platform::fs::status_following(AT_FDCWD, root)) return {};

    // Generated build trees already reported whole are not walked again.
    TextSet skipped = state.inspected_generated_trees;
    // A proven build folder joins the skipped set here only when its finding has a snapshot;
    // without one the walk still enters it.
    for (const auto& [id, finding] : state.findings)
        if (finding.snapshot && state.generated_roots.contains(ov_base::paths::standardize(finding.url)))
            skipped.insert(ov_base::paths::standardize(finding.url));

    const bool downloads = ov_base::paths::display_name(root) == "Downloads";
    std::map<std::int64_t, std::vector<std::string>> candidates;
    // An entry that cannot be read is shown to the user, not stored, and the
    // walk goes on.
    auto on_error = [&ops, &job](std::string_view path, int code) {
        // Such a path cannot travel as JSON text without loss.
        if (!ov_base::valid_utf8(path) || path.find('\0') != std::string_view::npos) return true;
        ops.emit(could_not_inspect_event(job, path, code, new_uuid().value_or(std::string())));
        return true;
    };
    Enumerator entries(root, {.skip_hidden = true, .skip_package_descendants = true}, on_error);
    while (auto entry = entries.next()) {
        if (auto checked = ops.check_cancellation(job); !checked) return checked;
        ++progress.processed;
        ops.progress(job, entry->name, false);
        // Both cases drop the whole subtree, not just this entry.
        if ((!skipped.empty() && skipped.contains(entry->path)) || ops.is_protected(entry->path, false, false)) {
            entries.skip_descendants();
            continue;
        }
        const platform::fs::Status& status = entry->status;
        // Links are never entered by the walk; folders are.
        if (S_ISLNK(status.mode) || S_ISDIR(status.mode)) continue;
        const auto size = static_cast<std::int64_t>(status.size);
        // A file with a second hard link is left out, since removing one of its names frees no
        // space.
        if (size >= kCandidateBytes && S_ISREG(status.mode) && status.links == 1)
            candidates[size].emplace_back(entry->path);
        const bool installer = installer_extension(entry->name);
        // Outside Downloads only size matters: a 5 MB zip in Documents is passed over, yet a 200
        // MB one is added, and still under "Installers and archives", because the category follows
        // the extension.
        if (size >= kLargeBytes || (downloads && installer)) {
            const std::string path(entry->path);
            const std::string title(entry->name);
            if (auto added = ops.add(path, title, installer ? "Installers and archives" : "Large files", kReason,
                                     "review", std::nullopt, "trash", job);
                !added)
                return added;
        }
    }
    return ops.compare_duplicate_candidates(candidates, job);
}

}  // namespace ov_native::scanners
