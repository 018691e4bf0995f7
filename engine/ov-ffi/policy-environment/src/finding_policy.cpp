// The finding policy of one scan: owners of application caches, proofs of
// generated build folders, and plans for caches that their own tool clears.

#include <stdlib.h>
#include <sys/stat.h>

#include <array>

#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/identity.hpp"
#include "platform/fs/fs.hpp"

namespace ov_ffi::policy_environment {

namespace {

using ov_core::policy::ToolKind;
namespace paths = ov_base::paths;

struct OwnedCache {
    ToolKind kind;
    std::string_view folder;  // relative to the home folder
};

constexpr std::array<OwnedCache, 3> kOwnedCaches = {{
    {ToolKind::npm, ".npm/_cacache"},
    {ToolKind::pip, "Library/Caches/pip"},
    {ToolKind::uv, "Library/Caches/uv"},
}};

// These names are the keys of executables_, so two kinds sharing a name would share one cached
// program.
std::string_view tool_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::npm: return "npm";
        case ToolKind::pip: return "pip";
        case ToolKind::uv: return "uv";
    }
    return "";
}

// "com.example.app" passes; "pip" has no dot and fails, so a plain tool folder below
// Library/Caches gets no owner.
bool bundle_identifier(std::string_view name) {
    if (name.find('.') == std::string_view::npos) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Matches the folder itself and nothing below it: ".npm/_cacache/tmp" has three components against
// two and fails.
bool same_components(std::span<const paths::Component> rel, std::string_view relative) {
    const auto want = paths::components(relative);
    return rel.size() == want.size() && paths::starts_with(rel, want);
}

// A candidate that fails a check is skipped, so an unusable first choice falls through to the
// next. The checks look at the canonical path, which is also the path handed back.
std::optional<ResolvedExecutable> resolve(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        auto path = platform::fs::canonical_path(candidate);
        if (!path) continue;
        auto identity = ov_scan::read_identity(*path);
        if (!identity) continue;
        // Any one execute bit is enough: mode 0755 passes and 0644 is skipped.
        if (!ov_base::is_regular_file(identity->mode) || (identity->mode & 0111) == 0 || identity->dataless()) continue;
        if (!safe_ancestors(*path)) continue;
        return ResolvedExecutable{std::move(*path), *identity};
    }
    return std::nullopt;
}

// Whether `folder` holds "pubspec.yaml" as a regular file, links followed:
// only a cheap filter before the real proof, which follows none.
bool has_manifest(std::string_view folder) {
    auto st = platform::fs::status_followed(paths::join(folder, "pubspec.yaml"));
    return st && ov_base::is_regular_file(st->mode);
}

}  // namespace

const ToolCandidates& default_tool_candidates() {
    // resolve_tool picks a row by the numeric value of ToolKind, so the rows must stay in the
    // order of its enumerators.
    static const ToolCandidates candidates = {{
        {"/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/usr/bin/npm"},
        {"/usr/bin/python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3"},
        {"/opt/homebrew/bin/uv", "/usr/local/bin/uv"},
    }};
    return candidates;
}

std::optional<ResolvedExecutable> resolve_tool(ToolKind kind, const ToolCandidates& candidates) {
    return resolve(candidates[static_cast<std::size_t>(kind)]);
}

std::optional<std::string> cache_owner(std::string_view path, std::string_view home) {
    const auto rel = paths::strip_prefix(path, home);
    if (!rel) return std::nullopt;
    const auto caches = paths::components("Library/Caches");
    // The caches folder itself has no owner; the size test also keeps the index on the next line
    // in range.
    if (!paths::starts_with(*rel, caches) || rel->size() == caches.size()) return std::nullopt;
    const paths::Component& first = (*rel)[caches.size()];
    if (first.kind != paths::ComponentKind::Normal || !bundle_identifier(first.name)) return std::nullopt;
    return std::string(first.name);
}

const std::optional<ResolvedExecutable>& PolicyEnvironment::executable(ToolKind kind) {
    const std::string name(tool_name(kind));
    auto found = executables_.find(name);
    // A failed search is stored as an empty entry, so it is not repeated. Map entries do not move,
    // so the returned reference survives later insertions.
    if (found == executables_.end()) found = executables_.emplace(name, resolve_tool(kind, candidates_)).first;
    return found->second;
}

// The proof attempt has to come before the walk up the path, so that a build folder finds its own
// fresh entry. Classification then needs both the installed flag and the checks found by that
// walk, and the tool plan depends on the classification.
PolicyObservation PolicyEnvironment::finding_policy(std::string_view path, std::string_view home) {
    PolicyObservation observation;
    observation.owner = cache_owner(path, home);
    const bool installed = observation.owner && installed_.contains(*observation.owner);

    if (paths::last_component(path) == "build") {
        if (const auto parent = paths::lexical_parent(path);
            parent && has_manifest(*parent) && !proofs_.contains(path)) {
            // Reached at most once per folder, since a refusal is stored too; otherwise each visit
            // could start the git queries again.
            auto proof = prove_generated(path);
            proofs_.emplace(std::string(path), proof ? std::optional<GeneratedProof>(std::move(*proof)) : std::nullopt);
        }
    }

    // The nearest proof entry on the way up decides: a refused attempt still
    // marks everything below it as build output that was not proven.
    std::optional<ov_core::policy::GitGeneratedProof> checks;
    // Starts at the path itself. With "/p/build" proven and "/p/build/x/build" refused, a file
    // below the inner folder meets the refusal first and gets no proof from the outer one.
    std::optional<std::string_view> at = path;
    while (at) {
        if (const auto entry = proofs_.find(*at); entry != proofs_.end()) {
            if (entry->second) {
                observation.generated_proof = entry->second;
                checks = entry->second->git_rules;
            } else {
                checks = ov_core::policy::GitGeneratedProof{};
            }
            break;
        }
        at = paths::lexical_parent(*at);
    }

    observation.policy = ov_core::policy::classify_location(path, home, installed, checks);

    if (observation.policy.regenerable && observation.policy.tier != ov_core::models::Tier::review) {
        if (const auto rel = paths::strip_prefix(path, home)) {
            for (const OwnedCache& owned : kOwnedCaches) {
                if (!same_components(*rel, owned.folder)) continue;
                const auto& program = executable(owned.kind);
                // Without a usable program the action chosen by the classifier stands and no plan
                // is attached.
                if (!program) break;
                std::string mutation_root(path);
                if (owned.kind == ToolKind::npm) {
                    const auto parent = paths::lexical_parent(path);
                    if (!parent) break;
                    // For "<home>/.npm/_cacache" the plan names "<home>/.npm" as what may change;
                    // pip and uv keep the cache folder itself.
                    mutation_root = std::string(*parent);
                }
                observation.tool_plan =
                    ToolPlan{owned.kind, std::string(path), std::move(mutation_root), program->path, program->identity};
                observation.policy.action = ov_core::models::Action::tool;
                break;
            }
        }
    }
    return observation;
}

std::vector<std::string> PolicyEnvironment::generated_roots() const {
    // A stored proof may still be incomplete, because prove_generated also succeeds when git
    // answers unfavourably, so complete() is asked for each entry.
    std::vector<std::string> roots;
    for (const auto& [path, proof] : proofs_)
        if (proof && proof->git_rules.complete()) roots.push_back(proof->root);
    return roots;
}

void PolicyEnvironment::submit_installed_owners(const std::vector<std::string>& owners) {
    // Only later finding_policy calls see the new set; observations already returned keep their
    // classification.
    installed_ = std::set<std::string>(owners.begin(), owners.end());
}

}  // namespace ov_ffi::policy_environment
