/*
 * Turns the proof stored in a finding into a list of at most one root, proving that root again on
 * disk first. The checks go from the record alone, to its recorded parents, to a fresh proof, and
 * the first failure ends the call with its error.
 */
#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_generated.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_json/tree.hpp"

namespace ov_ffi::cleanup {

namespace pe = policy_environment;

std::expected<std::vector<std::string>, std::string> validated_generated_roots(const nlohmann::json& finding,
                                                                               std::string_view selected) {
    if (!finding.is_object()) return std::vector<std::string>{};
    const auto claim = finding.find("generatedProof");
    // A missing or null proof is no error and gives an empty list; a proof that cannot be parsed
    // does give one.
    if (claim == finding.end() || claim->is_null()) return std::vector<std::string>{};

    auto recorded = ov_json::from_value<pe::GeneratedProof>(*claim);
    if (!recorded) return std::unexpected(recorded.error());
    // Judged on the record alone before anything on disk is read.
    if (!recorded->git_rules.complete() || !ov_base::paths::under_or_at(selected, recorded->root))
        return std::unexpected(std::string("Generated scope is not eligible"));
    if (auto held = pe::revalidate_ancestors(recorded->parents); !held) return std::unexpected(held.error());
    auto fresh = pe::prove_generated(recorded->root);
    if (!fresh) return std::unexpected(fresh.error());
    // A fresh proof can be complete and still describe another folder at the same path, so the
    // identities must match too.
    if (!fresh->git_rules.complete() || fresh->identity != recorded->identity)
        return std::unexpected(std::string("Generated build scope changed or became tracked"));
    return std::vector<std::string>{recorded->root};
}

}  // namespace ov_ffi::cleanup
