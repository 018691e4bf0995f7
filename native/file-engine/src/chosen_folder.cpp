/*
 * Runs the scan of one chosen folder or of the home folder, and separately measures locations that
 * are only to be looked at. A scan resets the state, announces its phases, lets the engine's other
 * methods add findings, and ends with a storage event that marks it complete. The analysis walk
 * produces a single finding with no snapshot and a guiding action, which cleanup does not accept.
 * Both stop at the first error or cancellation and hand it to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <platform/fs/fs.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "paths.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
using nlohmann::json;

constexpr std::int64_t kDuplicateBytes = 1'048'576;
constexpr const char* kSelectedReason = "User-selected folder. Review contents before removing.";
constexpr const char* kAnalysisReason =
    "Storage analysis only. This may contain saved work, databases or system-managed files. tarnwell does not "
    "offer automatic deletion here; review storage in the owning app or macOS.";

// Clears the owners snapshot however the scan ends.
struct OwnersSnapshot {
    // A reference to the engine's own optional, so resetting it here reaches the scan state. The
    // guard has to be destroyed before the engine.
    std::optional<TextSet>& snapshot;
    ~OwnersSnapshot() { snapshot.reset(); }
};

// `path` is one of `children` or lies below one.
bool within_children(std::string_view path, const TextSet& children) {
    // Tries the path and then each whole-component prefix. With "/a" among the children, "/a/b/c"
    // matches at its first prefix, while "/ab" does not.
    if (children.contains(path)) return true;
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (children.contains(path.substr(0, slash))) return true;
    return false;
}

}  // namespace

// With a root, only that folder is scanned and each entry directly in it becomes a finding;
// without one, the known places below home are. Every early return skips the complete event, so
// its arrival means that all steps ran.
Result<void> OVMacEngine::scan(const std::string& job, const std::optional<std::string>& root) {
    reset_scan(job);
    // Taken after the reset and held for the length of the scan. The guard on the next line clears
    // it on every way out, so later checks do not rely on applications that were running back
    // then.
    scan_state.owners_snapshot = running_owners();
    const OwnersSnapshot clear{scan_state.owners_snapshot};
    // Has to equal the number of phase calls below: measuring and duplicates make 2; caches,
    // projects and the four personal folders make 6.
    begin_phases(root ? 2 : 6);
    progress(job, "Preparing local scan", true);
    auto phase = [&](std::string name) {
        ++progress_state.phase_index;
        progress_state.phase_name = std::move(name);
        progress(job, progress_state.phase_name, true);
    };

    if (root) {
        const std::string folder = paths::standardize(*root);
        // Access is judged on the standardized path, and that same path is used from here on, so
        // the checked folder and the opened one are named alike.
        if (auto checked = check_path(folder, false, false); !checked) return checked;
        auto identity = OVIdentity::read(folder);
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (!S_ISDIR(identity->mode)) return std::unexpected(OVError{"Select a folder"});
        // The volume of this path is the one the closing storage figures describe, and cleanup
        // later compares the selected items' volumes with it.
        settings.accounting_root = folder;
        phase("Measuring " + std::string(paths::last_component(folder)));
        auto opened = pfs::open_directory_at(AT_FDCWD, folder);
        if (!opened) return std::unexpected(system_failure("open " + folder, opened.error().value));
        std::vector<std::string> names;
        if (auto listed = list_names(opened->get(), names); !listed)
            return std::unexpected(system_failure("read folder " + folder, listed.error().value));
        std::vector<std::string> entries;
        entries.reserve(names.size());
        for (const auto& name : names) entries.push_back(paths::join(folder, name));
        // Directory order depends on the file system; sorting makes the order of findings
        // repeatable.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (auto checked = check_cancellation(job); !checked) return checked;
            if (auto added = add(entry, std::string(paths::last_component(entry)), "Selected folder", kSelectedReason,
                                 "review", std::nullopt, "trash", job);
                !added)
                return added;
        }
        phase("Looking for duplicates");
        if (auto found = detect_duplicates(folder, job, kDuplicateBytes); !found) return found;
    } else {
        settings.accounting_root = settings.home;
        phase("Developer caches and app data");
        if (auto known = scan_known_locations(job, std::nullopt); !known) return known;
        phase("Flutter projects");
        if (auto projects = discover_flutter_projects(job, std::nullopt); !projects) return projects;
        for (const char* name : {"Downloads", "Movies", "Desktop", "Documents"}) {
            phase(name);
            if (auto personal = scan_personal(paths::join(settings.home, name), job); !personal) return personal;
        }
    }
    // Catches a cancellation that came during the last step, which would otherwise still be
    // reported as complete.
    if (auto checked = check_cancellation(job); !checked) return checked;
    StorageRecord complete = storage(settings.accounting_root);
    complete["jobId"] = job;
    complete["type"] = "complete";
    complete["processed"] = progress_state.processed;
    settings.emitter(complete);
    return {};
}

// Adds up sizes without offering removal. The finding is stored only after the walk, so a
// cancelled measurement leaves none behind.
Result<void> OVMacEngine::scan_analysis(const std::string& path, const std::string& title, const std::string& job) {
    if (auto checked = check_inspection_path(path); !checked) return checked;
    // The handle is dropped at once; opening it serves to report an unreadable folder before the
    // walk begins.
    if (!pfs::open_directory_at(AT_FDCWD, path)) return std::unexpected(OVError{"Cannot inspect this location"});
    const std::string history = paths::standardize(settings.history_directory);
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    // Hidden entries and package contents count; an error reports itself and ends the walk.
    Enumerator entries(path, {},
                       [&](std::string_view at, int error) { return analysis_enumeration_failed(job, at, error); });
    while (auto entry = entries.next()) {
        if (auto checked = check_cancellation(job); !checked) return checked;
        ++progress_state.processed;
        progress(job, "Measuring " + std::string(entry->name), false);
        // Applies only while a set of permitted children is held. Without one, nothing counts as
        // outside.
        const bool outside = access_state.inspected_root_children &&
                             !within_children(entry->path, *access_state.inspected_root_children);
        // The ".git" test compares whole components: "/p/.git" is left out, "/p/site.git" is not.
        // The history folder is matched by its exact path, which suffices because its contents are
        // skipped with it.
        const bool excluded = entry->path == history ||
                              paths::any_component(entry->path, [](std::string_view c) { return c == ".git"; }) ||
                              entry->path.find("/Library/CloudStorage") != std::string_view::npos ||
                              entry->path.find("/Library/Mobile Documents") != std::string_view::npos;
        // Links are never entered, and no file is stored in a cloud on Linux.
        if (outside || excluded || S_ISLNK(entry->status.mode)) {
            entries.skip_descendants();
            continue;
        }
        if (S_ISREG(entry->status.mode)) {
            // Counts allocated blocks of 512 bytes, not the file's length: 8 blocks give 4096
            // bytes even for a file of 10, and a sparse file counts only what it occupies.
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
    scan_state.findings[*id] = OVFinding{*id, path, std::nullopt, std::nullopt, std::move(item)};
    return {};
}

}  // namespace ov_native
