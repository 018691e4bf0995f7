/*
 * Two ways to look at one folder. scan_chosen_folder offers each direct entry as a finding of its
 * own that can go to the Trash. scan_analysis walks the whole tree, adds up the space and stores a
 * single finding that only guides the user. Both ask for cancellation at each entry and end at the
 * first error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <platform/fs/fs.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "scanners/operations.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native::scanners {
namespace {

namespace pfs = platform::fs;
using nlohmann::json;

constexpr const char* kSelectedReason = "User-selected folder. Review contents before removing.";
constexpr const char* kAnalysisReason =
    "Storage analysis only. This may contain saved work, databases or system-managed files. tarnwell does not "
    "offer automatic deletion here; review storage in the owning app or macOS.";

// `path` is one of `children` or lies below one.
bool within_children(std::string_view path, const TextSet& children) {
    if (children.contains(path)) return true;
    // Tries the prefix before each slash: "/a/b/c" asks for "/a", then "/a/b". Whole components
    // are compared, so "/a/bc" is not below "/a/b". The search starts at 1 to pass over the
    // leading slash.
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (children.contains(path.substr(0, slash))) return true;
    return false;
}

}  // namespace

Result<void> scan_chosen_folder(ScanOperations& ops, const std::string& folder, const std::string& job) {
    auto opened = pfs::open_directory_at(AT_FDCWD, folder);
    if (!opened) return std::unexpected(system_failure("open " + folder, opened.error().value));
    std::vector<std::string> names;
    if (auto listed = list_names(opened->get(), names); !listed)
        return std::unexpected(system_failure("read folder " + folder, listed.error().value));
    std::vector<std::string> entries;
    entries.reserve(names.size());
    for (const auto& name : names) entries.push_back(ov_base::paths::join_from_root(folder, name));
    // Directory order is arbitrary; sorting makes the findings come in the same order on each run.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (auto checked = ops.check_cancellation(job); !checked) return checked;
        if (auto added = ops.add(entry, std::string(ov_base::paths::display_name(entry)), "Selected folder",
                                 kSelectedReason, "review", std::nullopt, "trash", job);
            !added)
            return added;
    }
    return {};
}

Result<void> scan_analysis(ScanOperations& ops, std::string_view history_directory,
                           const std::optional<TextSet>& inspected_root_children,
                           std::map<std::string, OVFinding>& findings, ProgressState& progress, const std::string& path,
                           const std::string& title, const std::string& job) {
    if (auto checked = ops.check_inspection_path(path); !checked) return checked;
    // The descriptor is closed at once. The open only proves access, so that a refused folder
    // gives an error before the walk.
    if (!pfs::open_directory_at(AT_FDCWD, path)) return std::unexpected(OVError{"Cannot inspect this location"});
    // Standardised because it is compared with entry paths as plain text.
    const std::string history = ov_base::paths::standardize(history_directory);
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    // Hidden entries and package contents count; an error reports itself and ends the walk.
    Enumerator entries(path, {},
                       [&](std::string_view at, int error) { return ops.analysis_enumeration_failed(job, at, error); });
    while (auto entry = entries.next()) {
        if (auto checked = ops.check_cancellation(job); !checked) return checked;
        // Counts skipped entries too, so the number shows entries visited and not files measured.
        ++progress.processed;
        ops.progress(job, "Measuring " + std::string(entry->name), false);
        // With no set nothing is outside; with an empty set everything is.
        const bool outside = inspected_root_children && !within_children(entry->path, *inspected_root_children);
        const bool excluded =
            entry->path == history ||
            ov_base::paths::any_component(entry->path, [](std::string_view c) { return c == ".git"; }) ||
            entry->path.find("/Library/CloudStorage") != std::string_view::npos ||
            entry->path.find("/Library/Mobile Documents") != std::string_view::npos;
        // Links are never entered, and no file is stored in a cloud on Linux.
        if (outside || excluded || S_ISLNK(entry->status.mode)) {
            // Prunes the whole subtree, so the contents of an excluded folder are neither walked
            // nor counted.
            entries.skip_descendants();
            continue;
        }
        if (S_ISREG(entry->status.mode)) {
            // Blocks are units of 512 bytes, so this is space taken on disk and not file length: a
            // sparse file of 1 MiB with 8 blocks adds 4096.
            bytes += static_cast<std::int64_t>(entry->status.blocks) * 512;
            ++files;
        }
    }
    auto id = new_uuid();
    if (!id) return std::unexpected(system_failure("RAND_bytes", EIO));
    json item = {{"id", *id},
                 {"title", title},
                 {"path", path},
                 {"bytes", bytes},
                 {"bytesKnown", true},
                 {"fileCount", files},
                 {"category", "Protected app data"},
                 {"tier", "review"},
                 {"action", "guide"},
                 {"recovery", "none"},
                 {"reason", kAnalysisReason}};
    // Written straight into the findings without sending an event, so the result reaches a reader
    // when the findings are exported.
    findings[*id] = OVFinding{*id, path, std::nullopt, std::nullopt, std::move(item)};
    return {};
}

}  // namespace ov_native::scanners
