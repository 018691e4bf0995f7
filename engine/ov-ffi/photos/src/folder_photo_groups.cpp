/*
 * Checks a selection of photos against the review findings one group at a time, then turns the
 * accepted groups into JSON. Each affected group is split into selected ids, which go into its
 * proof, and retained members, which travel beside it. The result is all or nothing: the first
 * refusal drops the groups gathered so far. The writers run on the proofs alone, going through the
 * record description below.
 */
#include "ov_ffi/folder_photo_groups.hpp"

#include <algorithm>

#include <ov_json/record.hpp>

#include "ov_ffi/outcome.hpp"
#include "photo_values.hpp"

// The keys each proof is written under. The specialisation has to come before the first use of
// ov_json::write on a proof, further down.
template <>
struct ov_json::RecordTraits<ov_ffi::photo_decisions::FolderPhotoGroupProof> {
    using P = ov_ffi::photo_decisions::FolderPhotoGroupProof;
    static constexpr std::string_view name = "struct FolderPhotoGroupProof";
    static constexpr auto fields = std::make_tuple(
        field("photoJobId", &P::photo_job_id), field("groupId", &P::group_id), field("category", &P::category),
        field("selectedAssetIds", &P::selected_asset_ids), field("keepers", &P::keepers));
};

namespace ov_ffi::photo_decisions {
namespace {

using nlohmann::json;
using photo_values::at;
using photo_values::is_true;

// Null when the key is absent or holds something other than a string. The pointer refers into the
// object, so it lasts only as long as that object stays unchanged.
const std::string* text_at(const json& object, const char* key) {
    const json* v = at(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool known_category(std::string_view c) {
    return c == "similar" || c == "quality" || c == "utility" || c == "duplicates";
}

// Requires the source "folder", an identity object and a path string; what the identity and the
// path contain is not examined here.
bool bound_to_folder_scan(const json& member) {
    const std::string* source = text_at(member, "source");
    const json* identity = at(member, "identity");
    return source && *source == "folder" && identity && identity->is_object() && text_at(member, "path");
}

// Any one of the four marks is enough. Only selected members are tested, since a retained one is
// not going away.
bool protected_member(const json& member) {
    return is_true(at(member, "favorite")) || is_true(at(member, "isFavorite")) || is_true(at(member, "protected")) ||
           is_true(at(member, "manualKeep"));
}

}  // namespace

std::expected<std::vector<ReviewedFolderGroup>, std::string> reviewed_folder_photo_groups(
    std::string_view photo_job_id, std::span<const json> findings, const std::set<std::string>& selected,
    const std::set<std::string>& manual_keeps) {
    if (selected.empty()) return refuse("Select individual reviewed folder photos");
    if (std::ranges::any_of(selected, [&](const std::string& id) { return manual_keeps.contains(id); }))
        return refuse("A selected photo is a manual keep");

    std::vector<ReviewedFolderGroup> out;
    std::set<std::string> covered;
    for (const json& finding : findings) {
        const json* members = at(finding, "members");
        // A finding without a member list is passed over; a selected photo found nowhere else is
        // caught by the count at the end.
        if (!members || !members->is_array()) continue;

        std::vector<std::string_view> ids;
        ids.reserve(members->size());
        // Runs before the group is known to be affected, so a member without an id refuses the
        // call even in a group that loses nothing.
        for (const json& m : *members) {
            const std::string* id = text_at(m, "assetId");
            if (!id) return refuse("Reviewed member has no asset ID");
            ids.push_back(*id);
        }
        // A group without selected photos is left out here, and the checks below do not apply to
        // it.
        if (std::ranges::none_of(ids, [&](std::string_view id) { return selected.contains(std::string(id)); }))
            continue;
        // adjacent_find sees only equal neighbours, so a copy is sorted first: a, b, a becomes a,
        // a, b. A repeated id would otherwise be listed twice in the proof or among the retained.
        std::vector<std::string_view> sorted = ids;
        std::ranges::sort(sorted);
        if (std::ranges::adjacent_find(sorted) != sorted.end()) return refuse("Reviewed group repeats an asset ID");

        const std::string* group_id = text_at(finding, "id");
        if (!group_id) return refuse("Reviewed group identity missing");
        const std::string* category = text_at(finding, "category");
        if (!category) return refuse("Reviewed group category missing");
        if (!known_category(*category)) return refuse("Unknown photo review group");

        FolderPhotoGroupProof proof{std::string(photo_job_id), *group_id, *category, {}, {}};
        std::vector<json> retained;
        for (const json& m : *members) {
            const std::string* id = text_at(m, "assetId");
            if (!id) return refuse("Reviewed member identity missing");
            // Comes before the split, so retained members need the folder evidence as much as
            // selected ones.
            if (!bound_to_folder_scan(m)) return refuse("Photo group is not bound to original folder scan evidence");
            if (selected.contains(*id)) {
                if (protected_member(m)) return refuse("A selected photo is a favourite or manual keep");
                // A set, because one photo may sit in several groups and must count once.
                covered.insert(*id);
                proof.selected_asset_ids.push_back(*id);
            } else {
                retained.push_back(m);
            }
        }
        // With a and b selected, a group of a, b, c retains c and passes, while a group of just a
        // and b is refused.
        if (retained.empty()) return refuse("Keep at least one unchanged photo in every reviewed group");
        out.emplace_back(std::move(proof), std::move(retained));
    }
    // Only selected ids enter the set, so comparing sizes is enough: three selected with two
    // covered means one was in no group.
    if (covered.size() != selected.size()) return refuse("A selected photo is absent from completed review groups");
    return out;
}

// Keeps the order of the proofs; the first that fails ends the call, and an empty span gives an
// empty array.
std::expected<json, std::string> write_folder_photo_group_proofs(std::span<const FolderPhotoGroupProof> proofs) {
    json array = json::array();
    for (const FolderPhotoGroupProof& proof : proofs) {
        auto object = write_folder_photo_group_proof(proof);
        if (!object) return std::unexpected(std::move(object.error()));
        array.push_back(std::move(*object));
    }
    return array;
}

std::expected<json, std::string> write_folder_photo_group_proof(const FolderPhotoGroupProof& proof) {
    // The record layer checks every text; the plan keeps the object as a
    // sorted map.
    auto text = ov_json::write(proof);
    if (!text) return std::unexpected(std::move(text.error()));
    return ov_json::parse_value(*text);
}

}  // namespace ov_ffi::photo_decisions
