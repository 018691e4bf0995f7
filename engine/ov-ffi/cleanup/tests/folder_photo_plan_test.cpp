/*
 * Checks how a cleanup plan for folder photos is built from a finished folder scan and a finished
 * photo review. The fixture stores four small files as findings of the scan job and ends it, but
 * leaves the photo job running, so a test first stores its review groups, then ends that job, then
 * asks for a plan. Plans go through prepare_folder_photo_cleanup, which gets the review's answer
 * from a callback: review_groups by default, or a fixed answer where a test needs one that
 * review_groups would not give. Refusals are compared by their text.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "ov_ffi/plan_fixture.hpp"

namespace {

using nlohmann::json;
using ov_ffi::Outcome;
using ov_ffi::cleanup::ReviewedGroup;
using ov_ffi::testing::PlanFixture;
using ov_store::JobStatus;

constexpr const char* kPhotos = "photos";
constexpr std::string_view kFolderPhotoUnsafe = "Photo or retained keeper changed or became unsafe";

// The review's answer for the tests: each stored group holding a selected
// photo, its unselected members retained.
Outcome<std::vector<ReviewedGroup>> review_groups(std::string_view photo_job_id, const std::vector<json>& findings,
                                                  const std::set<std::string>& selected, const std::set<std::string>&) {
    std::vector<ReviewedGroup> out;
    // Only selected ids get in here, and an id found in two groups counts once, so comparing the
    // two sets at the end shows whether a selected photo was in no group.
    std::set<std::string> covered;
    for (const json& f : findings) {
        if (!f.contains("members")) continue;
        ReviewedGroup group{json{{"photoJobId", photo_job_id},
                                 {"groupId", f["id"]},
                                 {"category", f["category"]},
                                 {"selectedAssetIds", json::array()},
                                 {"keepers", json::array()}},
                            {}};
        // Unselected members go to retained, while the proof's keepers stay empty here. The
        // finished plan is expected to hold keepers as whole scan findings, so the planner fills
        // them in.
        for (const json& m : f["members"]) {
            if (selected.contains(m["assetId"])) {
                group.proof["selectedAssetIds"].push_back(m["assetId"]);
                covered.insert(m["assetId"]);
            } else {
                group.retained.push_back(m);
            }
        }
        // This must come before the check on retained: a group with no members has both lists
        // empty and would otherwise refuse the whole plan.
        if (group.proof["selectedAssetIds"].empty()) continue;
        if (group.retained.empty())
            return std::unexpected(std::string("Keep at least one unchanged photo in every reviewed group"));
        out.push_back(std::move(group));
    }
    if (covered != selected)
        return std::unexpected(std::string("A selected photo is absent from completed review groups"));
    return out;
}

class FolderPhotos : public PlanFixture {
public:
    void SetUp() override {
        PlanFixture::SetUp();
        // This job stays running after SetUp; a test that wants a plan has to end it, since an
        // unfinished review is refused.
        start_job(kPhotos, "photos");
        for (int i = 0; i < 4; ++i) {
            const std::string path = file("album/p" + std::to_string(i) + ".jpg", "pixels " + std::to_string(i));
            json f = finding(path);
            // the scan offers photos for review only
            f["action"] = "guide";
            // ids_ and files_ share the index i, which is also the number in the file name. The
            // ids themselves may sort in another order.
            ids_.push_back(f["id"]);
            files_.push_back(f);
        }
        save(files_);
        end_job(kScan);
    }

    // Path and identity are copied from the scan's finding, so review and scan agree until a test
    // alters one of these fields.
    json member(int i) const {
        return json{{"assetId", ids_[i]},        {"source", "folder"}, {"identity", files_[i]["identity"]},
                    {"path", files_[i]["path"]}, {"favorite", false},  {"isFavorite", false},
                    {"protected", false},        {"manualKeep", false}};
    }
    void review(const std::string& id, const std::string& category, const std::vector<int>& members) {
        json group{{"id", id}, {"category", category}, {"members", json::array()}};
        for (int i : members) group["members"].push_back(member(i));
        save({group}, kPhotos);
    }

    Outcome<json> plan(const std::vector<std::string>& ids, bool confirmed = true, const std::string& scan = kScan,
                       const std::string& photos = kPhotos,
                       const ov_ffi::cleanup::ReviewedGroupsFn& groups = review_groups) {
        return ov_ffi::cleanup::prepare_folder_photo_cleanup(store(), scan, photos, ids, {}, confirmed, scope(),
                                                             groups);
    }
    std::string refusal(const std::vector<std::string>& ids, bool confirmed = true, const std::string& scan = kScan,
                        const std::string& photos = kPhotos,
                        const ov_ffi::cleanup::ReviewedGroupsFn& groups = review_groups) {
        auto r = plan(ids, confirmed, scan, photos, groups);
        // Reading error() of a result that holds a value is undefined, so a successful plan
        // becomes a word that matches none of the refusal texts.
        return r ? "planned" : r.error();
    }

    std::vector<std::string> ids_;
    std::vector<json> files_;
};

TEST_F(FolderPhotos, RefusalsBeforeTheReviewIsRead) {
    // Neither job exists, yet the confirmation text comes back, so confirmation and an empty
    // selection are checked before the jobs are looked up.
    EXPECT_EQ(refusal({ids_[0]}, false, "no-scan", "no-photos"),
              "Explicit confirmation and individual folder photos required");
    EXPECT_EQ(refusal({}, true, "no-scan", "no-photos"), "Explicit confirmation and individual folder photos required");
    EXPECT_NE(refusal({ids_[0]}, true, kScan, "no-photos"), "planned");  // the store's text

    // Passed where the refusal has to come before the review is consulted; being called fails the
    // test, and the empty answer only lets the call return.
    const auto untouched = [](std::string_view, const std::vector<json>&, const std::set<std::string>&,
                              const std::set<std::string>&) -> Outcome<std::vector<ReviewedGroup>> {
        ADD_FAILURE() << "the review was read";
        return std::vector<ReviewedGroup>{};
    };
    EXPECT_EQ(refusal({ids_[0]}, true, kScan, kPhotos, untouched),
              "Complete the folder scan and photo review before cleanup");  // the photo job still runs
    end_job(kPhotos);
    // Both jobs are complete by now, so the repeated id is the one thing left to refuse; it is not
    // quietly merged into one.
    EXPECT_EQ(refusal({ids_[1], ids_[1]}, true, kScan, kPhotos, untouched), "Repeated photo selection IDs");

    start_job("paused-photos", "photos");
    end_job("paused-photos", JobStatus::Paused);
    EXPECT_EQ(refusal({ids_[0]}, true, kScan, "paused-photos", untouched),
              "Complete the folder scan and photo review before cleanup");
    EXPECT_EQ(cleanup_jobs(), 0u);
}

TEST_F(FolderPhotos, PlanCarriesEveryGroupProofOfAPhoto) {
    // Photo 0 is in both groups, photo 1 only in the first, and photos 2 and 3 are left as
    // keepers. Storing similar-1 first lets the later check tell id order from storing order.
    review("similar-1", "similar", {0, 1, 2});
    review("quality-review", "quality", {0, 3});
    end_job(kPhotos);
    // selected out of order: the answer sorts them
    const std::vector<std::string> selected =
        ids_[0] < ids_[1] ? std::vector{ids_[1], ids_[0]} : std::vector{ids_[0], ids_[1]};
    auto made = plan(selected);
    ASSERT_TRUE(made.has_value()) << made.error();
    const json& p = *made;
    json sorted = json::array({std::min(ids_[0], ids_[1]), std::max(ids_[0], ids_[1])});
    EXPECT_EQ(p["approvedAssetIds"], sorted);
    EXPECT_EQ(p["photoJobId"], kPhotos);
    EXPECT_EQ(p["requiresPhotoKeeperRevalidation"], true);
    EXPECT_EQ(p["scanJobId"], kScan);
    EXPECT_TRUE(p["requiresNativeNoReplaceMove"] && p["requiresImmediateSourceParentKeeperRevalidation"]);
    ASSERT_EQ(p["entries"].size(), 2u);
    EXPECT_EQ(p["entries"][0]["sourceFindingId"], sorted[0]);

    for (const json& e : p["entries"]) {
        const json& groups = e["duplicateProof"]["photoGroups"];
        EXPECT_EQ(e["duplicate_proof"], e["duplicateProof"]);
        if (e["sourceFindingId"] == ids_[0]) {
            // in both groups: both proofs, each with its own keepers
            ASSERT_EQ(groups.size(), 2u);
            EXPECT_EQ(groups[0]["groupId"], "quality-review");  // finding order: ascending id
            EXPECT_EQ(groups[0]["keepers"], json::array({files_[3]}));
            EXPECT_EQ(groups[1]["groupId"], "similar-1");
            EXPECT_EQ(groups[1]["keepers"], json::array({files_[2]}));
            // These ids follow the member order 0, 1 in which review_groups met them, unlike
            // approvedAssetIds, which is sorted.
            EXPECT_EQ(groups[1]["selectedAssetIds"], json::array({ids_[0], ids_[1]}));
        } else {
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0]["groupId"], "similar-1");
        }
    }
}

TEST_F(FolderPhotos, ChangedOrUnsafePhotosAreRefused) {
    review("similar-1", "similar", {0, 1});
    review("similar-2", "similar", {2, 3});
    end_job(kPhotos);

    // the review's own refusal passes through
    EXPECT_EQ(refusal({ids_[0], ids_[1]}), "Keep at least one unchanged photo in every reviewed group");

    // a retained photo replaced by a new file at its path
    const std::string kept = files_[1]["path"];
    // Renaming keeps the old file alive, so the new one cannot get its inode. The text is the same
    // as before, which leaves the identity as the difference to notice.
    std::filesystem::rename(kept, kept + ".old");
    std::ofstream(kept) << "pixels 1";
    EXPECT_EQ(refusal({ids_[0]}), kFolderPhotoUnsafe);

    // a selected photo with a second hard link: the snapshot refuses it first
    const std::string linked = files_[2]["path"];
    ASSERT_EQ(::link(linked.c_str(), (linked + ".link").c_str()), 0);
    EXPECT_EQ(refusal({ids_[2]}), "Unsafe snapshot root");
    EXPECT_EQ(cleanup_jobs(), 0u);
}

TEST_F(FolderPhotos, ReviewMembersMustMatchTheFolderScan) {
    json moved = member(1);
    moved["path"] = root_ + "/album/elsewhere.jpg";
    json other_identity = member(0);
    other_identity["identity"]["inode"] = 1;
    json absent = member(3);
    absent["assetId"] = "file-absent";
    // Selecting photo 2 retains the moved member, and selecting photo 0 selects the one with the
    // altered inode. The last group names an id that the scan never stored.
    save({json{{"id", "g-retained"}, {"category", "similar"}, {"members", {member(2), moved}}},
          json{{"id", "g-selected"}, {"category", "similar"}, {"members", {other_identity, member(3)}}},
          json{{"id", "g-absent"}, {"category", "similar"}, {"members", {absent}}}},
         kPhotos);
    end_job(kPhotos);
    EXPECT_EQ(refusal({ids_[2]}), "Retained photo changed since analysis");
    EXPECT_EQ(refusal({ids_[0]}), "Selected photo changed since analysis");

    // proofs that name what the review does not hold
    const auto answer = [](json proof, std::vector<json> retained) {
        return [proof, retained](std::string_view, const std::vector<json>&, const std::set<std::string>&,
                                 const std::set<std::string>&) -> Outcome<std::vector<ReviewedGroup>> {
            return std::vector<ReviewedGroup>{{proof, retained}};
        };
    };
    const json proof{{"groupId", "g-none"}, {"selectedAssetIds", {ids_[3]}}, {"keepers", json::array()}};
    EXPECT_EQ(refusal({ids_[3]}, true, kScan, kPhotos, answer(proof, {})), "Photo review group missing");
    json wrong_member = proof;
    // This group exists but holds photos 2 and 1, so photo 3 is not found among its members.
    wrong_member["groupId"] = "g-retained";
    EXPECT_EQ(refusal({ids_[3]}, true, kScan, kPhotos, answer(wrong_member, {})), "Selected photo review missing");
    // The proof still names the unknown group g-none, yet the retained photo's text comes back, so
    // retained photos are checked before the group is looked up. Here the id is a number instead
    // of a string.
    EXPECT_EQ(refusal({ids_[3]}, true, kScan, kPhotos, answer(proof, {json{{"assetId", 5}}})),
              "Retained asset identity missing");
    EXPECT_EQ(refusal({ids_[3]}, true, kScan, kPhotos, answer(proof, {json{{"assetId", "file-absent"}}})),
              "Retained photo absent from approved folder scan");
    json absent_proof = proof;
    absent_proof["groupId"] = "g-absent";
    // Group and member are both found in the review this time, so only the lookup in the folder
    // scan can fail.
    absent_proof["selectedAssetIds"] = {"file-absent"};
    EXPECT_EQ(refusal({ids_[3]}, true, kScan, kPhotos, answer(absent_proof, {})),
              "Selected photo absent from approved folder scan");
    EXPECT_EQ(cleanup_jobs(), 0u);
}

}  // namespace
