/*
 * Turns a reviewed choice of photos into a cleanup plan for a folder scan.
 * prepare_folder_photo_cleanup checks the confirmation, both jobs and the selection, then gets its
 * groups from reviewed_groups. Within a group it matches the retained photos first and the
 * selected ones second against the folder scan's findings, proves each on disk and stops at the
 * first refusal. The group proofs, gathered by selected asset, go to
 * prepare_file_cleanup_with_groups, and the plan that comes back is completed with the photo
 * details.
 */
#include <algorithm>

#include "ov_ffi/cleanup_plan.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::cleanup {

namespace {

using nlohmann::json;

// The analysed member still names the file the folder scan recorded.
bool same_file(const json& member, const json& finding) {
    // A key missing on either side counts as a difference, so two records that both lack
    // "identity" do not match.
    const auto equal_member = [&](std::string_view key) {
        const auto a = member.find(key);
        const auto b = finding.find(key);
        return a != member.end() && b != finding.end() && *a == *b;
    };
    return member.is_object() && finding.is_object() && equal_member("identity") && equal_member("path");
}

// The first photo-job finding whose text "id" is the group's, when it lists members.
const json* review_group(const std::vector<json>& findings, const std::string& group_id) {
    // The pointer handed back points into `findings`, so it holds only while that vector is left
    // alone.
    for (const json& f : findings) {
        if (!f.is_object()) continue;
        const auto id = f.find("id");
        if (id == f.end() || !id->is_string() || id->get_ref<const std::string&>() != group_id) continue;
        const auto members = f.find("members");
        // The first finding with the id settles it: if its "members" is no array the answer is
        // null, even when a later finding has the same id.
        return members != f.end() && members->is_array() ? &f : nullptr;
    }
    return nullptr;
}

}  // namespace

Outcome<json> prepare_folder_photo_cleanup(const ov_store::Store& store, std::string_view folder_scan_job_id,
                                           std::string_view photo_job_id,
                                           const std::vector<std::string>& selected_asset_ids,
                                           const std::set<std::string>& manual_keeps, bool confirmed,
                                           const PlanScope& scope, const ReviewedGroupsFn& reviewed_groups) {
    if (selected_asset_ids.empty() || !confirmed)
        return refuse("Explicit confirmation and individual folder photos required");

    for (std::string_view id : {folder_scan_job_id, photo_job_id}) {
        auto job = store.job(id);
        if (!job) return store_error(job.error());
        if (job->status != ov_store::JobStatus::Completed)
            return refuse("Complete the folder scan and photo review before cleanup");
    }
    // The set drops repeats, so a, b, a leaves 2 names against 3 given and is refused.
    const std::set<std::string> selected(selected_asset_ids.begin(), selected_asset_ids.end());
    if (selected.size() != selected_asset_ids.size()) return refuse("Repeated photo selection IDs");

    auto findings = store.findings(photo_job_id);
    if (!findings) return store_error(findings.error());
    auto groups = reviewed_groups(photo_job_id, *findings, selected, manual_keeps);
    if (!groups) return std::unexpected(std::move(groups.error()));

    // One token serves every proof below, and nothing in this function cancels it.
    const ov_scan::Cancellation cancel{};
    const auto proven = [&](const json& file) {
        return validate_photo_file(file, scope.approved_roots, scope.running_owners, cancel, scope.home, scope.history);
    };
    // A scan finding of the folder scan for an asset, or the given refusal.
    const auto scanned = [&](const std::string& asset_id, std::string_view absent) -> Outcome<json> {
        // Two levels of failure: the outer result is a store error, the inner empty value means
        // that the scan has no such finding, which gets the caller's own text.
        auto found = store.finding(folder_scan_job_id, asset_id);
        if (!found) return store_error(found.error());
        if (!*found) return refuse(absent);
        return std::move(**found);
    };

    PhotoGroups photo_groups;
    for (ReviewedGroup& group : *groups) {
        json& proof = group.proof;
        json keepers = json::array();
        for (const json& member : group.retained) {
            // `asset` is dereferenced only after the object and end checks, as a non-object member
            // has no key to find.
            const auto asset = member.is_object() ? member.find("assetId") : member.end();
            if (!member.is_object() || asset == member.end() || !asset->is_string())
                return refuse("Retained asset identity missing");
            auto file = scanned(asset->get<std::string>(), "Retained photo absent from approved folder scan");
            if (!file) return std::unexpected(std::move(file.error()));
            // Compares what the two jobs recorded; only the proof after it looks at the disk. Both
            // are needed, since records can agree on a file that has changed since.
            if (!same_file(member, *file)) return refuse("Retained photo changed since analysis");
            OV_TRY(proven(*file));
            keepers.push_back(std::move(*file));
        }
        // Must come before the loop over the selected ids, which copies `proof` into photo_groups:
        // a copy made earlier would lack the keepers.
        proof["keepers"] = std::move(keepers);

        const auto ids = proof.find("selectedAssetIds");
        const auto group_id = proof.find("groupId");
        if (ids == proof.end() || !ids->is_array()) continue;
        for (const json& id : *ids) {
            // Looked up per id, so a group with an empty id list passes without a review finding.
            const json* review = group_id != proof.end() && group_id->is_string()
                                     ? review_group(*findings, group_id->get_ref<const std::string&>())
                                     : nullptr;
            if (!review) return refuse("Photo review group missing");
            const json& members = (*review)["members"];
            const auto member = std::find_if(members.begin(), members.end(), [&](const json& m) {
                return m.is_object() && m.contains("assetId") && m["assetId"] == id;
            });
            // The search compares JSON values of whatever type, so the id must be known to be text
            // before it is read as a string.
            if (member == members.end() || !id.is_string()) return refuse("Selected photo review missing");
            auto file = scanned(id.get<std::string>(), "Selected photo absent from approved folder scan");
            if (!file) return std::unexpected(std::move(file.error()));
            if (!same_file(*member, *file)) return refuse("Selected photo changed since analysis");
            OV_TRY(proven(*file));
            // An asset selected in two groups collects two proofs, one from each.
            photo_groups[id.get<std::string>()].push_back(proof);
        }
    }

    // The literal true stands for `confirmed`, which the first check of this function has already
    // required.
    auto plan =
        prepare_file_cleanup_with_groups(store, folder_scan_job_id, selected_asset_ids, true, scope, photo_groups);
    if (!plan) return plan;
    (*plan)["photoJobId"] = photo_job_id;
    (*plan)["approvedAssetIds"] = json(selected);  // a set: ascending, each once
    (*plan)["requiresPhotoKeeperRevalidation"] = true;
    return plan;
}

}  // namespace ov_ffi::cleanup
