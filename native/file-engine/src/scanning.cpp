/*
 * Runs a local scan from reset to final record and connects the engine's state to the scanner
 * functions. With a root, scan measures that folder and then looks for duplicates in it; without
 * one, it goes through known locations, Flutter projects and four personal folders. The first
 * phase that fails ends the scan, and then no "complete" record is emitted. The remaining methods
 * each wrap the engine in a short-lived ScanOperations and pass on the parts of the state that
 * their scanner takes.
 */
#include <sys/stat.h>

#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "scanners/operations.hpp"

// The engine's scanning methods: the local scan's order of phases, and the
// scanners, each handed only the state it uses.

namespace ov_native {
namespace {

// Equal to kCandidateBytes in scan_personal, so a chosen folder and the default scan start looking
// for duplicates at the same size; change both together.
constexpr std::int64_t kDuplicateBytes = 1'048'576;

// Clears the owners snapshot however the scan ends.
struct OwnersSnapshot {
    // A reference to the engine's own member, so the reset in the destructor reaches the engine
    // and not a copy.
    std::optional<TextSet>& snapshot;
    ~OwnersSnapshot() { snapshot.reset(); }
};

}  // namespace

Result<void> OVMacEngine::scan(const std::string& job, const std::optional<std::string>& root) {
    scanners::ScanOperations ops(*this);
    reset_scan(job);
    scan_state.owners_snapshot = running_owners();
    // Stands before the first return, so each early exit below clears the snapshot as well.
    const OwnersSnapshot clear{scan_state.owners_snapshot};
    // Must match the number of phase() calls: measuring and duplicates make 2, while known
    // locations, Flutter projects and the four folders make 6. A folder added to the loop below
    // needs a higher number here.
    begin_phases(root ? 2 : 6);
    progress(job, "Preparing local scan", true);
    auto phase = [&](std::string name) {
        ++progress_state.phase_index;
        progress_state.phase_name = std::move(name);
        progress(job, progress_state.phase_name, true);
    };

    if (root) {
        const std::string folder = ov_base::paths::standardize(*root);
        // The checks come before accounting_root is assigned, so a refused folder never becomes
        // the root that storage() reports on.
        if (auto checked = check_path(folder, false, false); !checked) return checked;
        auto identity = OVIdentity::read(folder);
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (!S_ISDIR(identity->mode)) return std::unexpected(OVError{"Select a folder"});
        settings.accounting_root = folder;
        phase("Measuring " + std::string(ov_base::paths::display_name(folder)));
        if (auto listed = scanners::scan_chosen_folder(ops, folder, job); !listed) return listed;
        phase("Looking for duplicates");
        if (auto found = detect_duplicates(folder, job, kDuplicateBytes); !found) return found;
    } else {
        settings.accounting_root = settings.home;
        phase("Developer caches and app data");
        if (auto known = scan_known_locations(job, std::nullopt); !known) return known;
        // Has to precede the personal folders: it fills generated_roots, which scan_personal uses
        // to avoid walking build trees that are already reported.
        phase("Flutter projects");
        if (auto projects = discover_flutter_projects(job, std::nullopt); !projects) return projects;
        // A home without one of these folders still goes through its phase, because scan_personal
        // returns success for a missing folder.
        for (const char* name : {"Downloads", "Movies", "Desktop", "Documents"}) {
            phase(name);
            if (auto personal = scan_personal(ov_base::paths::join_from_root(settings.home, name), job); !personal)
                return personal;
        }
    }
    // Catches a cancellation that came in after the last phase's own checks, so that a cancelled
    // job is not reported as complete.
    if (auto checked = check_cancellation(job); !checked) return checked;
    // Read at the end, so the free space is that of the finished scan. The fields set below are
    // added to the same record.
    StorageRecord complete = storage(settings.accounting_root);
    complete["jobId"] = job;
    complete["type"] = "complete";
    complete["processed"] = progress_state.processed;
    settings.emitter(complete);
    return {};
}

Result<void> OVMacEngine::scan_analysis(const std::string& path, const std::string& title, const std::string& job) {
    scanners::ScanOperations ops(*this);
    return scanners::scan_analysis(ops, settings.history_directory, access_state.inspected_root_children,
                                   scan_state.findings, progress_state, path, title, job);
}

Result<void> OVMacEngine::scan_known_locations(const std::string& job, const std::optional<TextSet>& allowed_roots) {
    scanners::ScanOperations ops(*this);
    return scanners::scan_known_locations(ops, settings, access_state.inspected_root_children, scan_state.findings, job,
                                          allowed_roots);
}

// The scanner takes the whole scan state because it needs the findings, the generated roots and
// the inspected trees together.
Result<void> OVMacEngine::scan_personal(const std::string& folder, const std::string& job) {
    scanners::ScanOperations ops(*this);
    return scanners::scan_personal(ops, scan_state, progress_state, folder, job);
}

// Without roots, the default folders under home are searched. generated_roots is handed over to be
// filled, not just read.
Result<void> OVMacEngine::discover_flutter_projects(const std::string& job,
                                                    const std::optional<std::vector<std::string>>& roots) {
    scanners::ScanOperations ops(*this);
    return scanners::discover_flutter_projects(ops, settings.home, scan_state.generated_roots, job, roots);
}

Result<void> OVMacEngine::detect_duplicates(const std::string& root, const std::string& job,
                                            std::int64_t minimum_bytes) {
    scanners::ScanOperations ops(*this);
    return scanners::detect_duplicates(ops, progress_state, root, job, minimum_bytes);
}

Result<void> OVMacEngine::compare_duplicate_candidates(const std::map<std::int64_t, std::vector<std::string>>& buckets,
                                                       const std::string& job) {
    scanners::ScanOperations ops(*this);
    return scanners::compare_duplicate_candidates(ops, scan_state, buckets, job);
}

Result<std::string> OVMacEngine::sha256(const std::string& path, const std::string& job, bool prefix_only) {
    scanners::ScanOperations ops(*this);
    return scanners::sha256(ops, path, job, prefix_only);
}

nlohmann::json OVMacEngine::photo_member(const std::string& path, const std::optional<std::string>& current_id,
                                         const std::optional<std::string>& thumbnail,
                                         const std::vector<std::string>& reasons) const {
    return scanners::photo_member(scan_state, path, current_id, thumbnail, reasons);
}

}  // namespace ov_native
