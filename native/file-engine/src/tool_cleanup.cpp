/*
 * Runs an external tool to clean the cache behind one finding, then inspects the path itself
 * instead of relying on the exit status. If nothing is left, the finding and its tool plan are
 * removed from the scan state; otherwise the finding is stored again with a fresh snapshot of the
 * remainder. Every error returns before that state is touched, so a failed cleanup leaves the
 * finding as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <platform/fs/fs.hpp>
#include <utf8proc.h>

#include "inspect.hpp"
#include "ov_native/engine.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;

constexpr const char* kToolChanged = "Cleanup tool changed since scan";
constexpr const char* kDeletedReason =
    "Verified regenerable cache cleanup; no Trash recovery. Actual disk availability is measured separately.";
constexpr const char* kPartialReason =
    " finished but cache data remains. The remaining item is still listed; review it before retrying.";
constexpr std::size_t kFailureTail = 1000;

// The last `count` user-perceived characters of a UTF-8 text, so that a
// reason never begins inside a character or between a letter and its marks.
std::string_view last_characters(std::string_view text, std::size_t count) {
    // Byte offsets at which the characters begin. For "e", a combining acute and "x" (bytes 65 CC
    // 81 78) they are 0 and 3, so a count of 1 returns "x" and a count of 2 the whole text.
    std::vector<std::size_t> starts;
    // Carried through the whole loop, because breaks inside emoji sequences and flag pairs depend
    // on more than the two neighbouring code points.
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                             static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
        if (length <= 0) return text;  // the runner hands over valid text only
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) starts.push_back(at);
        previous = codepoint;
        at += static_cast<std::size_t>(length);
    }
    if (starts.size() <= count) return text;
    return text.substr(starts[starts.size() - count]);
}

// Only "nothing there" counts as removed: a path that cannot be looked at
// may still hold the cache.
Result<bool> gone(const std::string& path) {
    auto status = pfs::status_at(AT_FDCWD, path);
    if (status) return false;
    const int code = status.error().value;
    // ENOTDIR means that a parent on the path is no longer a folder, so nothing can exist below
    // it.
    if (code == ENOENT || code == ENOTDIR) return true;
    return std::unexpected(cannot_inspect(path, code));
}

}  // namespace

Result<ToolCleanupOutcome> OVMacEngine::clean_with_tool(OVFinding finding, OVToolPlan plan, const std::string& job,
                                                        std::int64_t measured) {
    auto executable = OVIdentity::read(plan.executable);
    if (!executable) return std::unexpected(std::move(executable.error()));
    const auto arguments = plan.arguments();
    // Compared right before the run, so a tool replaced since the plan was made is not started. A
    // plan without arguments is refused with the same message.
    if (*executable != plan.executable_identity || arguments.empty()) return std::unexpected(OVError{kToolChanged});

    progress(job, "Cleaning with " + plan.kind, true);
    auto ran = settings.command_runner(plan.executable, arguments, {});
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (ran->status != 0)
        return std::unexpected(
            OVError{plan.kind + " reported a failure: " + std::string(last_characters(ran->output, kFailureTail))});

    const std::string& path = finding.url;
    auto removed = gone(path);
    if (!removed) return std::unexpected(std::move(removed.error()));
    std::int64_t freed = std::max<std::int64_t>(measured, 0);
    std::optional<OVSnapshot> remaining;
    if (!*removed) {
        if (auto object = eligible_object(*this, path); !object) return std::unexpected(std::move(object.error()));
        auto tree = snapshot(path, job, false, false);
        if (!tree) return std::unexpected(std::move(tree.error()));
        // With 500 bytes measured and 120 left, 380 were freed. If the cache grew to 600
        // meanwhile, the result is 0, not -100.
        freed = std::max<std::int64_t>(measured - tree->bytes, 0);
        // A tree without allocated file bytes, such as an emptied cache folder, counts as deleted
        // although its path still exists.
        if (tree->bytes > 0) remaining = std::move(*tree);
    }

    if (!remaining) {
        // finding is a copy owned by this call, so its id stays valid after the map entry is
        // erased.
        scan_state.findings.erase(finding.id);
        scan_state.tool_plans.erase(finding.id);
        return ToolCleanupOutcome{"deleted", freed, kDeletedReason, std::nullopt};
    }
    nlohmann::json item = finding.json;
    // Both numbers are read before the snapshot is moved into the new finding below.
    item["bytes"] = remaining->bytes;
    item["fileCount"] = remaining->count;
    // Keeps the id and leaves the tool plan in place, so the rest stays listed under the same
    // finding. item is copied here and moved only in the return.
    scan_state.findings[finding.id] = OVFinding{finding.id, finding.url, std::move(*remaining), finding.owner, item};
    return ToolCleanupOutcome{"partial", freed, plan.kind + kPartialReason, std::move(item)};
}

}  // namespace ov_native
