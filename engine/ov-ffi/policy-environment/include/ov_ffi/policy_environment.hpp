#pragma once
// The per-scan policy memory, and the ancestor identity chains that prove a
// folder's parents are still the real folders seen earlier.

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_core/policy.hpp"
#include "ov_ffi/policy_records.hpp"
#include "ov_scan/records.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::policy_environment {

// Ordered component by component: "/a/b" < "/a/b/c" < "/a/b-c".
struct PathLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

// The programs tried for each owning tool, in order (indexed by ToolKind).
using ToolCandidates = std::array<std::vector<std::string>, 3>;
// The fixed list of this build: the usual install places, then Debian's /usr/bin.
const ToolCandidates& default_tool_candidates();

// The program chosen to clear one tool's cache: its canonical path and identity.
struct ResolvedExecutable {
    std::string path;
    ov_scan::FileIdentity identity;
};

// The first candidate of `kind` that is, right now, an executable regular
// file with safe ancestors, named by its canonical path.
std::optional<ResolvedExecutable> resolve_tool(ov_core::policy::ToolKind kind, const ToolCandidates& candidates);

// What the finding policy says about one path.
struct PolicyObservation {
    ov_core::policy::LocationPolicy policy;
    std::optional<std::string> owner;  // whether or not that application is installed
    std::optional<GeneratedProof> generated_proof;
    std::optional<ToolPlan> tool_plan;
};

// The per-scan policy memory, created empty with each scan. Its caches only
// grow: a proof or an executable, once tried, is reused for the rest of the
// scan; cleanup never trusts them and proves everything again.
class PolicyEnvironment {
public:
    PolicyEnvironment() : candidates_(default_tool_candidates()) {}
    // Tests point the tools at programs of their own.
    explicit PolicyEnvironment(ToolCandidates candidates) : candidates_(std::move(candidates)) {}

    // Category, tier, action, owner, generated proof and tool plan of `path`.
    // Never fails; may attempt a build-folder proof or resolve a tool.
    PolicyObservation finding_policy(std::string_view path, std::string_view home);

    // The build folders whose proofs passed all five checks, in path order.
    std::vector<std::string> generated_roots() const;

    // Replaces the installed applications' bundle identifiers whole.
    void submit_installed_owners(const std::vector<std::string>& owners);
    const std::set<std::string>& installed_owners() const { return installed_; }

    // A present but empty proof entry is an attempt that was refused.
    const std::map<std::string, std::optional<GeneratedProof>, PathLess>& proofs() const { return proofs_; }
    const std::map<std::string, std::optional<ResolvedExecutable>>& executables() const { return executables_; }

private:
    const std::optional<ResolvedExecutable>& executable(ov_core::policy::ToolKind kind);

    std::set<std::string> installed_;
    std::map<std::string, std::optional<GeneratedProof>, PathLess> proofs_;
    std::map<std::string, std::optional<ResolvedExecutable>> executables_;
    ToolCandidates candidates_;
};

// The bundle identifier that owns a path below `home`/Library/Caches: the
// first component there, when it holds a "." and only ASCII letters, digits,
// ".", "-" and "_".
std::optional<std::string> cache_owner(std::string_view path, std::string_view home);

// The distinct owners that the findings' paths point at, in byte order.
std::vector<std::string> owner_candidates(const std::vector<nlohmann::json>& findings, std::string_view home);
// The same over every finding of a job, read one at a time.
std::expected<std::vector<std::string>, std::string> owner_candidates(const ov_store::Store& store,
                                                                      std::string_view job_id, std::string_view home);

// Rewrites owner, tier and category of the scan's stored application-cache
// findings for the installed `owners`, one refresh event per finding.
std::expected<void, std::string> apply_installed_owners(const ov_store::Store& store, std::string_view job_id,
                                                        std::string_view home, const std::vector<std::string>& owners);

// Whether a "pubspec.yaml" text declares the Flutter SDK as a dependency.
bool flutter_manifest(std::string_view text);

// Proves with read-only checks that `build` is a Flutter project's build
// output and records what git says about it.
std::expected<GeneratedProof, std::string> prove_generated(std::string_view build);

// One git query's answer: what it printed (at most 64 KiB kept) and its exit
// code, -1 when a signal ended it.
struct GitAnswer {
    std::string output;
    int status = 0;
};

// Runs one read-only git query in `project`: fixed options, a cleared
// environment, no configuration but the repository's own, and a deadline.
std::expected<GitAnswer, std::string> git(std::string_view project, const std::vector<std::string>& arguments);

// A path's ancestors, nearest first and "/" last; the path itself is not in it.
using AncestorChain = std::vector<ov_scan::ScanFile>;

// Records the chain of an absolute path. Refuses "/" ("Missing parent") and an
// ancestor that is not a plain folder or is a dataless placeholder
// ("Unsafe ancestor"); a read failure answers its own text.
std::expected<AncestorChain, std::string> safe_ancestors(std::string_view path);

// Checks a recorded chain against the disk now: every ancestor still a folder,
// not dataless, with the same device, inode and whole mode. Times, sizes and
// link counts may change, so entries coming and going inside do not matter.
std::expected<void, std::string> revalidate_ancestors(const AncestorChain& chain);

}  // namespace ov_ffi::policy_environment
