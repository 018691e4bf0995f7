#include <ov_base/utf8.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native {
namespace {

bool is_cleanup_finding(const OVFinding& finding) {
    const auto action = finding.json.find("action");
    return action != finding.json.end() && action->is_string() && (*action == "trash" || *action == "tool");
}

// `path` begins with `folder` followed by "/".
bool strictly_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

void OVMacEngine::cancel(const std::string& job) {
    const auto worker = workers_.cancel(job);
    // Through the child's pidfd, and to its group only while it is unreaped:
    // a worker that has ended and been reaped is never signalled.
    if (worker) worker->kill();
}

bool OVMacEngine::write_worker_output(std::string_view data, int descriptor) {
    // Linux has no per-descriptor switch: a closed reader must fail the write
    // rather than end the process, so the signal is ignored.
    platform::process::ignore_broken_pipes();
    if (data.empty()) return true;
    return platform::fs::write_all(descriptor, data).has_value();
}

// Both judged on standard forms: "/r/a/../b" is not inside "/r/a".
bool OVMacEngine::contains_imported(const OVFinding& existing, std::string_view imported_path) {
    return is_cleanup_finding(existing) && strictly_below(ov_base::paths::StandardPath(imported_path).view(),
                                                      ov_base::paths::StandardPath(existing.url).view());
}

bool OVMacEngine::inside_imported(const OVFinding& existing, std::string_view imported_path) {
    return is_cleanup_finding(existing) && strictly_below(ov_base::paths::StandardPath(existing.url).view(),
                                                      ov_base::paths::StandardPath(imported_path).view());
}

bool OVMacEngine::has_measured_finding(std::string_view path) const {
    for (const auto& [id, finding] : scan_state.findings)
        if (finding.snapshot && finding.url == path) return true;
    return false;
}

bool OVMacEngine::analysis_enumeration_failed(const std::string& job, std::string_view path, int error) {
    settings.emitter(
        nlohmann::json{{"jobId", job}, {"type", "error"}, {"message", cannot_inspect(path, error).description()}});
    return false;
}

nlohmann::json could_not_inspect_event(const std::string& job, std::string_view path, int error, std::string id) {
    const Error failure = cannot_inspect(path, error);
    return nlohmann::json{{"jobId", job},
                          {"type", "finding"},
                          {"item",
                           {{"id", std::move(id)},
                            {"title", "Could not inspect"},
                            {"issueKind", raw_text(inspection_kind(failure))},
                            {"path", std::string(path)},
                            {"bytes", 0},
                            {"bytesKnown", false},
                            {"category", "Permissions"},
                            {"tier", "unreadable"},
                            {"recovery", "none"},
                            {"action", "none"},
                            {"reason", failure.description()}}}};
}

bool OVMacEngine::personal_enumeration_failed(const std::string& job, std::string_view path, int error,
                                              std::int64_t& unreadable) {
    ++unreadable;
    // Such a path cannot travel as JSON text; it is counted all the same.
    if (!ov_base::valid_utf8(path)) return true;
    auto id = new_uuid();
    if (!id) return true;
    settings.emitter(could_not_inspect_event(job, path, error, std::move(*id)));
    return true;
}

}  // namespace ov_native
