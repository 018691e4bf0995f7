/*
 * Checks the preview findings that photo_jobs::partial writes while a scan is still running. Each
 * test stages photos into a running store, calls partial for one kind of group, and then reads
 * back the finding and the photoPartialReview events. Staging has to come first, because the
 * preview is made from the members already in the store. The cases cover when a preview first
 * appears, when it is rewritten, how many members it lists, and which error text comes back on
 * refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include <ov_store/error.hpp>
#include <ov_store/job.hpp>
#include <ov_store/photo.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace {

using nlohmann::json;
using ov_store::PhotoGroupKind;
namespace pj = ov_ffi::photo_jobs;

const std::string kDigest(64, 'a');

class PhotoPreview : public ::testing::Test {
protected:
    // A failed ASSERT returns only from this helper, not from the test that called it, so later
    // checks still run.
    void stage(const std::string& asset, json record) {
        auto r = pj::put(store, "p1", asset, record);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // The shared digest together with the complete flag is what puts these photos into one exact
    // group.
    void stage_copy(const std::string& asset) {
        json r = photo_support::photo_record();
        r["bundleDigest"] = kDigest;
        r["bundleComplete"] = true;
        stage(asset, r);
    }
    std::vector<json> preview_events() {
        auto events = store.events("p1", 0, 10000);
        EXPECT_TRUE(events.has_value());
        std::vector<json> out;
        for (const auto& e : *events)
            if (e.payload.value("type", "") == "photoPartialReview") out.push_back(e.payload);
        return out;
    }
    // There are two layers here: the outer result says whether the store could be read, the inner
    // optional whether such a finding exists.
    std::optional<json> finding(const std::string& id) {
        auto f = store.finding("p1", id);
        EXPECT_TRUE(f.has_value());
        return f ? *f : std::nullopt;
    }

    ov_store::Store store = photo_support::running_store();
};

TEST_F(PhotoPreview, ExactPreviewWaitsForTheSecondCopy) {
    stage_copy("a1");
    // A single copy is no error: the call succeeds but writes neither a finding nor an event.
    ASSERT_TRUE(pj::partial(store, "p1", PhotoGroupKind::Exact, kDigest).has_value());
    EXPECT_FALSE(finding("partial-exact-" + kDigest).has_value());
    EXPECT_TRUE(preview_events().empty());

    stage_copy("a2");
    ASSERT_TRUE(pj::partial(store, "p1", PhotoGroupKind::Exact, kDigest).has_value());
    const auto f = finding("partial-exact-" + kDigest);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)["subtitle"], "Preview: 2 of 2 observed photos. Scan in progress.");
    // The two escaped bytes are the UTF-8 form of a middle dot.
    EXPECT_EQ((*f)["title"], "Exact photo copies \xC2\xB7 scan in progress");
    EXPECT_EQ((*f)["category"], "duplicates");
    // The copy staged last is listed first.
    EXPECT_EQ((*f)["assetIds"], json::array({"a2", "a1"}));
    EXPECT_EQ((*f)["partialCoverage"], true);
    EXPECT_EQ((*f)["groupingComplete"], false);
    // Nothing is suggested while the grouping is still incomplete.
    EXPECT_EQ((*f)["suggestedAssetIds"], json::array());
    EXPECT_EQ(preview_events(), std::vector<json>({{{"type", "photoPartialReview"},
                                                    {"category", "duplicates"},
                                                    {"observedGroupMemberCount", 2},
                                                    {"previewMemberCount", 2}}}));
}

TEST_F(PhotoPreview, LargeGroupIsRewrittenOnlyAtTheStoresCounters) {
    // Padding to three digits makes the text order of the names equal to the order of staging:
    // a007 comes before a010.
    auto name = [](int i) {
        std::string s = std::to_string(i);
        return "a" + std::string(3 - s.size(), '0') + s;
    };
    for (int i = 0; i < 300; ++i) {
        stage_copy(name(i));
        ASSERT_TRUE(pj::partial(store, "p1", PhotoGroupKind::Exact, kDigest).has_value());
    }
    // partial runs after each of the 300 photos, but only the group sizes 2, 128 and 256 cause a
    // write.
    const auto events = preview_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["observedGroupMemberCount"], 2);
    EXPECT_EQ(events[1]["observedGroupMemberCount"], 128);
    // A preview lists at most 126 members, so from here on it shows fewer than it has observed.
    EXPECT_EQ(events[1]["previewMemberCount"], 126);
    EXPECT_EQ(events[2]["observedGroupMemberCount"], 256);
    const auto f = finding("partial-exact-" + kDigest);
    ASSERT_TRUE(f.has_value());
    // The finding stays as written at 256, although 300 copies are staged by now.
    EXPECT_EQ((*f)["subtitle"], "Preview: 126 of 256 observed photos. Scan in progress.");
    EXPECT_EQ((*f)["previewMemberCount"], 126);
    ASSERT_EQ((*f)["assetIds"].size(), 126u);
    // At that moment the newest member is a255; 126 entries counted downwards end at 255 - 125 =
    // 130.
    EXPECT_EQ((*f)["assetIds"][0], name(255));
    EXPECT_EQ((*f)["assetIds"][125], name(130));
}

TEST_F(PhotoPreview, QualityPreviewAtTheFirstQualityMember) {
    json plain = photo_support::photo_record();
    stage("a1", plain);
    ASSERT_TRUE(pj::partial(store, "p1", PhotoGroupKind::Quality, "quality").has_value());
    // A photo without quality evidence is not a member of the quality group, so there is nothing
    // to preview yet.
    EXPECT_FALSE(finding("partial-quality").has_value());

    json blink = plain;
    blink["quality"] = {{"likelyBlink", true}};
    stage("a2", blink);
    ASSERT_TRUE(pj::partial(store, "p1", PhotoGroupKind::Quality, "quality").has_value());
    const auto f = finding("partial-quality");
    ASSERT_TRUE(f.has_value());
    // One member is enough here, while an exact group needs two. The plain photo a1 is left out of
    // both numbers.
    EXPECT_EQ((*f)["subtitle"], "Preview: 1 of 1 observed photos. Scan in progress.");
    EXPECT_EQ((*f)["category"], "quality");
    EXPECT_EQ((*f)["title"], "Photo quality evidence \xC2\xB7 scan in progress");
    EXPECT_EQ((*f)["members"][0]["reasons"], json::array({"Possible blink; inspect the eyes before deciding"}));
    EXPECT_EQ(preview_events().size(), 1u);
}

TEST_F(PhotoPreview, SimilarAndUtilityKindsAnswerTheStoresText) {
    // Two copies would be enough for an exact preview, so the refusal below comes from the kind
    // and not from the group size.
    stage_copy("a1");
    stage_copy("a2");
    const std::string expected = ov_store::StoreError::invalid("Partial similarity is not final grouping").display();
    for (auto kind : {PhotoGroupKind::Similar, PhotoGroupKind::Utility}) {
        auto r = pj::partial(store, "p1", kind, kDigest);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), expected);
    }
    // The refusal leaves no trace: neither an event nor a finding is written.
    EXPECT_TRUE(preview_events().empty());
    EXPECT_FALSE(finding("partial-exact-" + kDigest).has_value());
}

TEST_F(PhotoPreview, AStoreRefusalIsAnsweredWithItsText) {
    stage_copy("a1");
    stage_copy("a2");
    // The copies go in before the pause, so the preview is the only call made on the paused job.
    ASSERT_TRUE(store.transition_job("p1", ov_store::JobStatus::Paused, false).has_value());
    auto r = pj::partial(store, "p1", PhotoGroupKind::Exact, kDigest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ov_store::StoreError::not_accepting().display());
}

}  // namespace
