/*
 * Works out who owns a cache and whether something other than the Trash may clean it. Cache names
 * are matched with installed identifiers or judged by their shape, a tool kind is resolved to a
 * program and tied to a finding, and git is asked whether a project folder holds only generated
 * content. Doubt leads to nullopt or false, so a caller acts only on a positive answer; a git
 * command that could not be run is an error instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <platform/fs/fs.hpp>

#include "names.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {
namespace {

// The ranges are plain ASCII, so the answer does not depend on the locale. The empty label passes
// the loop and is refused by the last line.
bool label_text(std::string_view label) {
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return !label.empty();
}

constexpr std::array<std::string_view, 9> kFirstLabels{"com", "org", "net", "io", "dev", "app", "edu", "co", "gov"};
constexpr std::array<std::string_view, 12> kFileExtensions{"png", "jpg",  "jpeg", "gif", "webp",   "mov",
                                                           "mp4", "json", "log",  "db",  "sqlite", "plist"};

}  // namespace

// An exact match wins first, so an installed "com.example.app.helper" owns its own cache.
// Otherwise "com.example.app.ShipIt" belongs to "com.example.app" if that is installed, while
// "com.example.app.data" has no owner because "data" is not one of the three suffixes.
std::optional<std::string> OVMacEngine::cache_owner(std::string_view name, const TextSet& installed) {
    if (installed.contains(name)) return std::string(name);
    // The rest after the owner must be one word, so the only candidate is
    // the name without its last label.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string suffix = ascii_lower(name.substr(dot + 1));
    if (suffix != "shipit" && suffix != "helper" && suffix != "updater") return std::nullopt;
    const auto owner = installed.find(name.substr(0, dot));
    if (owner == installed.end()) return std::nullopt;
    return *owner;
}

// Needs at least three labels, a known first label and a last label that is no file extension:
// "com.example.app" passes, "com.example" is too short and "com.example.photo.png" is taken for a
// file. Empty labels are dropped before counting. The first label is compared with its case, the
// last without.
bool OVMacEngine::looks_like_bundle_identifier(std::string_view name) {
    std::vector<std::string_view> labels;
    // At the last label dot equals the size and i becomes one more, which ends the loop; a
    // trailing dot gives an empty label that is not kept.
    for (std::size_t i = 0; i <= name.size();) {
        const std::size_t dot = std::min(name.find('.', i), name.size());
        if (dot > i) labels.push_back(name.substr(i, dot - i));
        i = dot + 1;
    }
    if (labels.size() < 3) return false;
    if (std::find(kFirstLabels.begin(), kFirstLabels.end(), labels.front()) == kFirstLabels.end()) return false;
    const std::string last = ascii_lower(labels.back());
    if (std::find(kFileExtensions.begin(), kFileExtensions.end(), last) != kFileExtensions.end()) return false;
    return std::all_of(labels.begin(), labels.end(), label_text);
}

// Tries the tool folders in their order and takes the first program that passes. The plan keeps
// the resolved path and the identity read from it, so both describe the program itself and not a
// link to it.
std::optional<OVToolPlan> OVMacEngine::make_tool_plan(const std::string& kind, const std::string& cache) const {
    // A kind names a program in the tool folders, never a path.
    if (kind.empty() || kind.find('/') != std::string::npos || kind == "." || kind == "..") return std::nullopt;
    const std::string name = kind == "pip" ? "python3" : kind;
    for (const auto& folder : settings.tool_folders) {
        auto resolved = platform::fs::canonical_path(ov_base::paths::join_from_root(folder, name));
        if (!resolved || !platform::fs::access_at(AT_FDCWD, *resolved, X_OK)) continue;
        auto identity = OVIdentity::read(*resolved);
        // Execute access also holds for a folder that may be searched, so the type has to be
        // tested too.
        if (!identity || !S_ISREG(identity->mode)) continue;
        return OVToolPlan{kind, std::move(*resolved), cache, *identity};
    }
    return std::nullopt;
}

// Replaces the stored finding by one whose text and recovery fit the tool, and files the plan
// under the same id; the two maps belong together. The finding is then emitted with that id. The
// stored copy is made first because the emit moves item away.
void OVMacEngine::attach_tool(const OVToolPlan& plan, const OVFinding& finding) {
    nlohmann::json item = finding.json;
    item["tool"] = plan.kind;
    item["recovery"] = "regenerates";
    const auto reason = item.find("reason");
    item["reason"] = (reason != item.end() && reason->is_string() ? reason->get<std::string>() : std::string()) +
                     " Cleanup uses the owning tool and cannot be restored from Trash.";
    scan_state.findings[finding.id] = OVFinding{finding.id, finding.url, finding.snapshot, finding.owner, item};
    scan_state.tool_plans[finding.id] = plan;
    settings.emitter(nlohmann::json{{"jobId", scan_state.scan_job}, {"type", "finding"}, {"item", std::move(item)}});
}

// Three answers must agree: no tracked file lies under the path, git ignores the path, and
// pubspec.lock is tracked. An ignored "build" without tracked files, next to a tracked
// pubspec.lock, gives true. The exit status carries a no, as check-ignore exits with 1 for a path
// that is not ignored.
Result<bool> OVMacEngine::git_proves_generated(const std::string& project, const std::string& relative) const {
    static constexpr const char* kGit = "/usr/bin/git";
    // Options given with -c take precedence over the project's own git configuration, which could
    // otherwise name an fsmonitor program or a hooks folder for git to run.
    const std::vector<std::string> base{"-c", "core.fsmonitor=false",     "-c", "core.untrackedCache=false",
                                        "-c", "core.hooksPath=/dev/null", "-C", project};
    // A repository above the project (a home folder kept in git) proves nothing about it.
    const std::vector<std::string> environment{
        "GIT_CEILING_DIRECTORIES=" + std::string(ov_base::paths::parent_or_root(ov_base::paths::standardize(project)))};
    auto run = [&](std::initializer_list<std::string> tail) {
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), tail);
        return settings.command_runner(kGit, arguments, environment);
    };
    // The "--" keeps a path that begins with a dash from being read as an option.
    auto tracked = run({"ls-files", "-z", "--", relative});
    if (!tracked) return std::unexpected(std::move(tracked.error()));
    auto ignored = run({"check-ignore", "--quiet", "--", relative});
    if (!ignored) return std::unexpected(std::move(ignored.error()));
    auto lock = run({"ls-files", "--error-unmatch", "--", "pubspec.lock"});
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Judged on the bytes read: a tracked name that is not UTF-8 leaves the text empty.
    const bool nothing_tracked = tracked->status == 0 && tracked->output_bytes == 0 && tracked->output.empty();
    return nothing_tracked && ignored->status == 0 && lock->status == 0;
}

}  // namespace ov_native
