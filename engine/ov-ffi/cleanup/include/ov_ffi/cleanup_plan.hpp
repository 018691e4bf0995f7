#pragma once
// Cleanup plans: a confirmed selection of one scan turned into stored cleanup
// entries (with duplicate keepers and reviewed photo groups proven now), and
// the per-file proof that a folder photo is still the file that was analysed.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/cleanup.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::cleanup {

// What a plan is proven against: the live scan's approved roots, home and
// history folders, and the running-owner observation taken for this call.
struct PlanScope {
    const std::vector<std::string>& approved_roots;
    const std::optional<std::string>& home;
    const std::optional<std::string>& history;
    const std::set<std::string>& running_owners;
};

// A folder photo's file is what was scanned: fresh, its recorded snapshot
// unchanged, a regular file with one link, and its owner known not to run.
Outcome<void> validate_photo_file(const nlohmann::json& finding, const std::vector<std::string>& approved_roots,
                                  const std::set<std::string>& running_owners, const ov_scan::Cancellation& cancel,
                                  const std::optional<std::string>& home, const std::optional<std::string>& history);

// Finding id -> the reviewed folder-photo group proofs (JSON objects) that
// justify selecting it.
using PhotoGroups = std::map<std::string, std::vector<nlohmann::json>>;

// The Trash selections of a running or completed scan as one stored cleanup
// job ("cleanup-<entropy>", running, one pending entry per selection) and its
// plan. Nothing is written unless every selection, keeper and destination
// passes; the entries are stored in one transaction.
Outcome<nlohmann::json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                             const std::vector<std::string>& selections, bool confirmed,
                                             const PlanScope& scope);
// The same, with the findings of the selections that the caller has just
// read from `store` (by id): they are taken from here instead of read again,
// as trees or kept whole (`kept_whole`). For a plan that is only written out,
// `EntryForm::Text` keeps each entry as its canonical text (a raw value that
// ov_json writes as the tree would be written), not as a tree.
using ReadFindings = std::map<std::string, nlohmann::json, std::less<>>;
enum class EntryForm { Tree, Text };
// A finding kept as its canonical text until the plan reads it again, so a
// long selection is not held as trees meanwhile.
Outcome<nlohmann::json> kept_whole(const nlohmann::json& finding);
Outcome<nlohmann::json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                             const std::vector<std::string>& selections, bool confirmed,
                                             const PlanScope& scope, ReadFindings already_read, EntryForm form);
Outcome<nlohmann::json> prepare_file_cleanup_with_groups(const ov_store::Store& store, std::string_view scan_job_id,
                                                         const std::vector<std::string>& selections, bool confirmed,
                                                         const PlanScope& scope, const PhotoGroups& photo_groups);

// One affected review group: its proof object ("photoJobId", "groupId",
// "category", "selectedAssetIds", "keepers" empty) and its retained members,
// each copied whole, in member order.
struct ReviewedGroup {
    nlohmann::json proof;
    std::vector<nlohmann::json> retained;
};
// Ties a photo selection to the completed review: (photo job id, the photo
// job's findings in store order, selected ids, manual keeps) -> the affected
// groups in finding order, or the refusal.
using ReviewedGroupsFn = std::function<Outcome<std::vector<ReviewedGroup>>(
    std::string_view photo_job_id, const std::vector<nlohmann::json>& findings, const std::set<std::string>& selected,
    const std::set<std::string>& manual_keeps)>;

// Selected folder photos of a completed photo review as a file cleanup plan of
// the folder scan, every selected and retained photo proven unchanged first.
Outcome<nlohmann::json> prepare_folder_photo_cleanup(const ov_store::Store& store, std::string_view folder_scan_job_id,
                                                     std::string_view photo_job_id,
                                                     const std::vector<std::string>& selected_asset_ids,
                                                     const std::set<std::string>& manual_keeps, bool confirmed,
                                                     const PlanScope& scope, const ReviewedGroupsFn& reviewed_groups);

}  // namespace ov_ffi::cleanup
