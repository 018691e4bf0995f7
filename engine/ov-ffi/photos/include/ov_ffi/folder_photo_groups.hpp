// Ties a selection of folder photos to the completed photo review before
// their files are planned for the Trash: every selected photo reviewed, none
// protected, and every affected group keeping at least one photo. Reads only
// its arguments.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov_ffi::photo_decisions {

struct FolderPhotoGroupProof {
    std::string photo_job_id;
    std::string group_id;
    std::string category;                         // "duplicates", "similar", "quality" or "utility"
    std::vector<std::string> selected_asset_ids;  // member order
    std::vector<nlohmann::json> keepers;          // empty here; the cleanup plan fills it
};

// One affected group: its proof and its retained members, copied whole.
using ReviewedFolderGroup = std::pair<FolderPhotoGroupProof, std::vector<nlohmann::json>>;

// In the order of the findings, one entry per group that loses photos, or the
// first refusal as a sentence for the user.
std::expected<std::vector<ReviewedFolderGroup>, std::string> reviewed_folder_photo_groups(
    std::string_view photo_job_id, std::span<const nlohmann::json> findings, const std::set<std::string>& selected,
    const std::set<std::string>& manual_keeps);

// The proofs as a JSON array of objects with sorted keys, as the cleanup plan
// holds them; fails on a text that is not UTF-8.
std::expected<nlohmann::json, std::string> write_folder_photo_group_proofs(
    std::span<const FolderPhotoGroupProof> proofs);
std::expected<nlohmann::json, std::string> write_folder_photo_group_proof(const FolderPhotoGroupProof& proof);

}  // namespace ov_ffi::photo_decisions
