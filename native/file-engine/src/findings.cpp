/*
 * Turns one candidate path at a time into a finding, which is kept in scan_state and emitted as an
 * event. A path that is unusable, already scanned, gone or protected is dropped first, and what
 * remains is measured by a snapshot. A failed measurement becomes a finding that offers no action,
 * while one of at least a byte becomes a finding with its snapshot attached. Before that second
 * kind is stored, it is compared with the earlier findings, so that a folder and something inside
 * it do not both offer cleanup.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <platform/apps/apps.hpp>
#include <platform/fs/fs.hpp>

#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native {
namespace {

constexpr const char* kOwnerRunning = "The owning application is running. Quit it and scan again.";
constexpr const char* kContainsReviewed =
    "Contains individually reviewed findings. Review and select those files separately to avoid overlapping "
    "cleanup and double-counted savings.";
constexpr const char* kReadOnlySuffix = " Size was inspected read-only; automatic cleanup remains unavailable.";

// Every occurrence of the home folder's path that ends at "/" or at the end
// becomes "~": home /h/al leaves /h/alice alone.
std::string subtitle(std::string_view path, std::string_view home) {
    // An empty home would match at every position of the path.
    if (home.empty() || home == "/") return std::string(path);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = path.find(home); at != std::string_view::npos; at = path.find(home, at + 1)) {
        const std::size_t end = at + home.size();
        // The search resumes one character on, so matches can overlap text already replaced. With
        // home "/a/a", the path "/a/a/a/b" matches at 0 and again at 2; the second lies before
        // `from` (4) and is skipped, which gives "~/a/b".
        if (at < from || (end < path.size() && path[end] != '/')) continue;
        out.append(path.substr(from, at - from));
        out.push_back('~');
        from = end;
    }
    out.append(path.substr(from));
    return out;
}

// Findings marked "guide" or "none" are left out of the overlap check in add, as they offer no
// cleanup that could count twice.
bool actionable(const OVFinding& finding) {
    const auto action = finding.json.find("action");
    return action != finding.json.end() && action->is_string() && (*action == "trash" || *action == "tool");
}

// `path` lies strictly below `folder`.
bool below(std::string_view path, std::string_view folder) {
    // The length test comes first so that the index is valid. The "/" test keeps "/a/bc" from
    // lying below "/a/b".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Result<std::string> finding_id() {
    auto id = new_uuid();
    if (!id) return std::unexpected(system_failure("RAND_bytes", EIO));
    return std::move(*id);
}

}  // namespace

TextSet OVMacEngine::running_owners() const {
    // A provider in the settings replaces the platform query. If that query fails, the set is
    // empty and no owner counts as running.
    if (settings.owners_provider) return settings.owners_provider();
    auto running = platform::apps::running_bundle_identifiers();
    return running ? std::move(*running) : TextSet{};
}

// Success also covers a path that was skipped. An error comes back only when no id could be made,
// or when a measurement failed and the job turns out to be cancelled.
Result<void> OVMacEngine::add(const std::string& url, const std::string& title, const std::string& category,
                              const std::string& reason, const std::string& tier,
                              const std::optional<std::string>& owner, const std::string& action,
                              const std::string& job) {
    const std::string path = ov_base::paths::standardize(url);
    // Such a path would reach the user interface only as a lossy text.
    if (path.find('\0') != std::string::npos || !ov_base::valid_utf8(path)) return {};
    if (scan_state.scanned_paths.contains(path)) return {};
    if (!platform::fs::status_following(AT_FDCWD, path)) return {};
    if (is_protected(path, false, false)) return {};
    // Recorded before measuring, so a second call for the same path returns early even if this one
    // fails or finds no bytes.
    scan_state.scanned_paths.insert(path);

    auto measured = [&]() -> Result<OVSnapshot> {
        if (auto object = eligible_object(*this, path); !object) return std::unexpected(std::move(object.error()));
        return snapshot(path, job, true, false);
    }();
    auto cancelled = [&] { return workers_.cancelled(job); };

    if (!measured) {
        // Without this test, a failure under a cancelled job would be stored and shown as an
        // unreadable item.
        if (cancelled()) return std::unexpected(std::move(measured.error()));
        auto id = finding_id();
        if (!id) return std::unexpected(std::move(id.error()));
        const OVInspectionKind kind = inspection_kind(measured.error());
        std::optional<ReadOnlyMeasurement> size;
        // Only these two kinds get a second, read-only measurement. For the others the size stays
        // 0 with bytesKnown false.
        if (kind == OVInspectionKind::protected_ || kind == OVInspectionKind::unsupported) {
            auto read_only = measure_read_only(path, job);
            if (read_only)
                size = *read_only;
            else if (cancelled())
                return std::unexpected(std::move(read_only.error()));
        }
        // An incomplete measurement of 500 bytes is shown as bytes 500 with bytesKnown false and
        // measurementLowerBound true. With no measurement at all, both flags are false and bytes
        // is 0.
        const bool known = size && size->complete;
        nlohmann::json item = {
            {"id", *id},
            {"title", title},
            {"subtitle", path},
            {"path", path},
            {"bytes", size ? size->bytes : 0},
            {"bytesKnown", known},
            {"measurementComplete", known},
            {"measurementLowerBound", size && !size->complete},
            {"category", category},
            {"tier", kind == OVInspectionKind::protected_ ? "protected" : "unreadable"},
            {"issueKind", raw_text(kind)},
            {"recovery", "none"},
            {"reason", measured.error().description() + (size ? kReadOnlySuffix : "")},
            {"action", "none"},
        };
        scan_state.findings[*id] = OVFinding{*id, url, std::nullopt, owner, item};
        settings.emitter(nlohmann::json{{"jobId", job}, {"type", "finding"}, {"item", std::move(item)}});
        return {};
    }

    const OVSnapshot& tree = *measured;
    if (tree.bytes < 1) return {};
    // The owners snapshot, where the scan has one, spares a new query for each finding.
    bool owner_running = false;
    if (owner)
        owner_running = scan_state.owners_snapshot ? scan_state.owners_snapshot->contains(*owner)
                                                   : running_owners().contains(*owner);
    auto id = finding_id();
    if (!id) return std::unexpected(std::move(id.error()));

    std::string chosen_action = action;
    if (action == "trash" || action == "tool") {
        // The whole collection is walked because a new folder may hold several earlier findings.
        // If "/a/b" is stored and "/a" arrives, the new one becomes "guide" and "/a/b" keeps its
        // action. In the reverse order the stored "/a" is rewritten and emitted again under its
        // old id.
        for (auto& [other_id, other] : scan_state.findings) {
            if (!actionable(other)) continue;
            const std::string other_path = ov_base::paths::standardize(other.url);
            if (below(other_path, path)) chosen_action = "guide";
            if (below(path, other_path)) {
                other.json["action"] = "guide";
                other.json["tier"] = "review";
                other.json["reason"] = kContainsReviewed;
                settings.emitter(nlohmann::json{{"jobId", job}, {"type", "finding"}, {"item", other.json}});
            }
        }
    }
    // A running owner overrides the tier, the reason and the action settled above.
    nlohmann::json item = {
        {"id", *id},
        {"title", title},
        {"subtitle", subtitle(path, settings.home)},
        {"path", path},
        {"bytes", tree.bytes},
        {"logicalBytes", tree.root.size},
        {"category", category},
        {"tier", owner_running ? std::string("protected") : tier},
        {"recovery", "trash"},
        {"reason", owner_running ? std::string(kOwnerRunning) : reason},
        {"action", owner_running ? std::string("none") : chosen_action},
        {"volumeId", tree.root.device},
        {"bytesKnown", true},
        {"estimate", true},
        {"fileCount", tree.count},
    };
    scan_state.findings[*id] = OVFinding{*id, url, tree, owner, item};
    settings.emitter(nlohmann::json{{"jobId", job}, {"type", "finding"}, {"item", std::move(item)}});
    return {};
}

}  // namespace ov_native
