/*
 * Checks how reviewed folder photo groups become proofs. The function under test takes a job id,
 * the findings, the selected asset ids and the manual keeps; it answers with a proof and the
 * retained members for each affected group, or with a refusal text. The tests start from one
 * shared set of findings, spoil a single detail in a copy and compare the exact refusal, then
 * check the accepted result and its JSON form.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/folder_photo_groups.hpp"

namespace ov_ffi::photo_decisions {
namespace {

using nlohmann::json;
using Ids = std::set<std::string>;

// The inode is the length of the id, so one-letter ids all share inode 1. The accepted cases
// therefore also show that equal identities within a group are no ground for refusal.
json folder_member(const std::string& id) {
    return {{"assetId", id},
            {"source", "folder"},
            {"identity", {{"device", 1}, {"inode", id.size()}}},
            {"path", "/photos/" + id + ".jpg"},
            {"favorite", false}};
}

json review_group(const std::string& id, std::vector<json> members, const std::string& category = "similar") {
    return {{"id", id}, {"category", category}, {"members", members}};
}

// Two folder groups and a finding that is no group.
std::vector<json> findings() {
    // The note has neither category nor members, and must be passed over instead of refused. It
    // also puts the two groups at indexes 1 and 2, which the tests rely on when they edit a copy.
    return {json{{"id", "summary"}, {"kind", "note"}},
            review_group("similar-1", {folder_member("a"), folder_member("b"), folder_member("c")}),
            review_group("exact-1", {folder_member("d"), folder_member("e")}, "duplicates")};
}

// Folds success and refusal into one string, so a single table can hold both kinds of case.
std::string refusal(const std::vector<json>& fs, const Ids& selected, const Ids& keeps = {}) {
    auto answer = reviewed_folder_photo_groups("photos-1", fs, selected, keeps);
    return answer ? std::string("(accepted)") : answer.error();
}

// The first case pairs an empty selection with a broken member and a stray keep, and still gets
// the empty selection text, which proves that this check runs first.
TEST(ReviewedFolderPhotoGroups, RefusesInOrderOfItsChecks) {
    std::vector<json> library = findings();
    library[1]["members"][1].erase("source");
    std::vector<json> nameless = findings();
    // The damage is in the second group while the case selects "a" from the first. Asset ids are
    // thus read in unselected groups too, unlike the folder evidence, which is only needed where
    // something is selected.
    nameless[2]["members"][0].erase("assetId");
    std::vector<json> repeated = findings();
    // The group now holds a, b, a. Selecting "b" shows that a repeat is refused even when the
    // repeated id is not the selected one.
    repeated[1]["members"][2]["assetId"] = "a";
    std::vector<json> no_id = findings();
    no_id[1].erase("id");
    std::vector<json> no_category = findings();
    no_category[1]["category"] = 3;
    std::vector<json> unknown = findings();
    // Differs from a known category only by its capital S, so the match has to be case-sensitive.
    unknown[1]["category"] = "Similar";
    std::vector<json> no_path = findings();
    no_path[1]["members"][0]["path"] = nullptr;
    std::vector<json> no_identity = findings();
    // Spoils the third member while the case selects "b": retained members need folder evidence as
    // much as the selected one does.
    no_identity[1]["members"][2]["identity"] = "inode 3";

    struct Case {
        const char* name;
        std::vector<json> findings;
        Ids selected;
        Ids keeps;
        const char* answer;
    } cases[] = {
        {"empty selection, before anything else", nameless, {}, {"x"}, "Select individual reviewed folder photos"},
        {"manual keep in no group", findings(), {"zz", "a"}, {"zz"}, "A selected photo is a manual keep"},
        {"member without asset id", nameless, {"a"}, {}, "Reviewed member has no asset ID"},
        {"library member, its group selected",
         library,
         {"a"},
         {},
         "Photo group is not bound to original folder scan evidence"},
        {"library group without selection is not read", library, {"d"}, {}, "(accepted)"},
        {"repeated asset id", repeated, {"b"}, {}, "Reviewed group repeats an asset ID"},
        {"group id missing", no_id, {"a"}, {}, "Reviewed group identity missing"},
        {"category not text", no_category, {"a"}, {}, "Reviewed group category missing"},
        {"unknown category", unknown, {"a"}, {}, "Unknown photo review group"},
        {"path not text", no_path, {"b"}, {}, "Photo group is not bound to original folder scan evidence"},
        {"identity not an object", no_identity, {"b"}, {}, "Photo group is not bound to original folder scan evidence"},
        {"whole group selected",
         findings(),
         {"d", "e"},
         {},
         "Keep at least one unchanged photo in every reviewed group"},
        {"outside every group", findings(), {"a", "q"}, {}, "A selected photo is absent from completed review groups"},
    };
    // Whole texts are compared, so rewording a refusal in the engine breaks this table.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.findings, c.selected, c.keeps), c.answer) << c.name;
}

TEST(ReviewedFolderPhotoGroups, ASelectedProtectedMemberIsRefusedAndValidWhenRetained) {
    for (const char* flag : {"favorite", "isFavorite", "protected", "manualKeep"}) {
        std::vector<json> fs = findings();
        // Only "a" carries the flag. Selecting "b" leaves it among the retained members, which is
        // allowed.
        fs[1]["members"][0][flag] = true;
        EXPECT_EQ(refusal(fs, {"a"}), "A selected photo is a favourite or manual keep") << flag;
        EXPECT_EQ(refusal(fs, {"b"}), "(accepted)") << flag;
        fs[1]["members"][0][flag] = "true";  // only the boolean protects
        EXPECT_EQ(refusal(fs, {"a"}), "(accepted)") << flag;
    }
}

TEST(ReviewedFolderPhotoGroups, GivesOneProofPerAffectedGroupInFindingOrder) {
    const std::vector<json> fs = findings();
    // "a" is a manual keep but is not selected, so it causes no refusal and comes back among the
    // retained members.
    auto groups = reviewed_folder_photo_groups("photos-1", fs, {"e", "b"}, {"a"});
    ASSERT_TRUE(groups.has_value()) << groups.error();
    ASSERT_EQ(groups->size(), 2u);

    const auto& [similar, similar_kept] = (*groups)[0];
    EXPECT_EQ(similar.photo_job_id, "photos-1");
    EXPECT_EQ(similar.group_id, "similar-1");
    EXPECT_EQ(similar.category, "similar");
    EXPECT_EQ(similar.selected_asset_ids, (std::vector<std::string>{"b"}));
    // The proof's own keepers stay empty at this stage; the retained members travel as the second
    // half of the pair.
    EXPECT_TRUE(similar.keepers.empty());
    EXPECT_EQ(similar_kept, (std::vector<json>{fs[1]["members"][0], fs[1]["members"][2]}));  // whole, in order

    const auto& [exact, exact_kept] = (*groups)[1];
    EXPECT_EQ(exact.group_id, "exact-1");
    EXPECT_EQ(exact.category, "duplicates");
    EXPECT_EQ(exact.selected_asset_ids, (std::vector<std::string>{"e"}));
    EXPECT_EQ(exact_kept, (std::vector<json>{fs[2]["members"][0]}));
}

TEST(ReviewedFolderPhotoGroups, APhotoInSeveralGroupsIsCheckedInEach) {
    std::vector<json> fs = findings();
    // "b" now sits in two groups, so one selected id must yield two results.
    fs.push_back(review_group("quality-review", {folder_member("b"), folder_member("f")}, "quality"));
    auto groups = reviewed_folder_photo_groups("photos-1", fs, {"b"}, {});
    ASSERT_TRUE(groups.has_value()) << groups.error();
    EXPECT_EQ(groups->size(), 2u);
    // Only the copy of "b" in the added group becomes a favourite; the one in "similar-1" is
    // unchanged. The refusal shows that protection in one group is enough.
    fs.back()["members"][0]["favorite"] = true;
    EXPECT_EQ(refusal(fs, {"b"}), "A selected photo is a favourite or manual keep");
}

TEST(FolderPhotoGroupProofWriter, WritesSortedObjectsAndRefusesTextThatIsNotUtf8) {
    FolderPhotoGroupProof proof{"photos-1", "similar-1", "similar", {"b", "c"}, {json{{"path", "/x"}}}};
    auto written = write_folder_photo_group_proofs(std::vector{proof, proof});
    ASSERT_TRUE(written.has_value()) << written.error();
    // The three braces around "path" make an array holding one object; two would make the object
    // itself.
    const json expected = {{"category", "similar"},
                           {"groupId", "similar-1"},
                           {"keepers", {{{"path", "/x"}}}},
                           {"photoJobId", "photos-1"},
                           {"selectedAssetIds", {"b", "c"}}};
    EXPECT_EQ(*written, json::array({expected, expected}));
    // nlohmann's default object keeps its keys sorted, so equal values also give equal text,
    // whatever order the writer filled them in.
    EXPECT_EQ(written->dump(), "[" + expected.dump() + "," + expected.dump() + "]");
    EXPECT_EQ(write_folder_photo_group_proofs({}).value(), json::array());

    // The byte 0xFF cannot occur in UTF-8. The JSON library throws on such text when dumping by
    // default, so the writer has to report it as an error.
    proof.selected_asset_ids.push_back("\xff");
    EXPECT_FALSE(write_folder_photo_group_proof(proof).has_value());
}

}  // namespace
}  // namespace ov_ffi::photo_decisions
