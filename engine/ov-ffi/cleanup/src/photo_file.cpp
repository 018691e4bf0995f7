#include "ov_base/file_mode.hpp"
#include "ov_ffi/cleanup_plan.hpp"

namespace ov_ffi::cleanup {

Outcome<void> validate_photo_file(const nlohmann::json& finding, const std::vector<std::string>& approved_roots,
                                  const std::set<std::string>& running_owners, const ov_scan::Cancellation& cancel,
                                  const std::optional<std::string>& home, const std::optional<std::string>& history) {
    auto selection = fresh(finding, approved_roots, running_owners, cancel, home, history);
    if (!selection) return std::unexpected(std::move(selection.error()));
    const ov_core::safety::FreshFileProof& proof = selection->proof;
    const auto& recorded = selection->finding.snapshot;
    // The model snapshot carries no file flags, so they take no part here.
    const bool unchanged = recorded && *recorded == proof.snapshot;
    const auto& root = proof.snapshot.root;
    // A second link would keep the photo on disk after its move: not reclaimable.
    const bool single_file = ov_base::is_regular_file(root.mode) && root.links == 1;
    const bool owner_idle = proof.owner_running.has_value() && !*proof.owner_running;
    if (!unchanged || !single_file || !owner_idle)
        return std::unexpected(std::string("Photo or retained keeper changed or became unsafe"));
    return {};
}

}  // namespace ov_ffi::cleanup
