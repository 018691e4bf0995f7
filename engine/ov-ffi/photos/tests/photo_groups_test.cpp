/*
 * Tests the store-backed path of photo grouping, in which members are staged one by one and
 * emit_group writes the review findings and section events. The fixture stages members, links them
 * into clusters where a similar group is tested, calls emit_group and reads the results back from
 * the store. Most of the expectations concern keeper anchors, the split of large groups into
 * sections, the byte budget of a record, and cancellation between sections. The check hook and the
 * interrupt registry outlive a single test, so TearDown resets both.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>
#include <ov_store/photo.hpp>
#include <ov_store/store.hpp>
#include <ov_store/testing.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace {

using nlohmann::json;
using ov_store::PhotoGroupKind;
namespace pj = ov_ffi::photo_jobs;

constexpr const char* kGroupDigest = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Zero-padded to four digits, so the text order of the names matches their numeric order up to
// 9999.
std::string asset_name(int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "a%04d", i);
    return buffer;
}

json uniform(int level) { return json(std::vector<int>(192, level)); }

class Groups : public ::testing::Test {
protected:
    // The hook holds a raw pointer to a test's local state, so it must not survive the test. The
    // registry is reset as well, so no run or interrupt request carries over.
    void TearDown() override {
        pj::testing::observe_checks(nullptr, nullptr);
        pj::testing::reset_interrupt_registry();
    }

    // The stored review is derived from the member by compact(), so tests describe the member
    // only. An ASSERT here leaves just this helper; the failure is recorded and the test body goes
    // on.
    void stage(const std::string& asset, json member, bool quality = false) {
        const json review = pj::compact(asset, member);
        auto r = store.put_photo_member("p1", asset, member, review, false, quality);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    // One similar cluster of the given members, rooted at the first.
    void cluster(const std::vector<std::string>& assets) {
        // Three passes in this order: each node exists before a union names it, and clusters are
        // assigned after the last union, so no assignment works on a half-joined set.
        for (std::size_t i = 0; i < assets.size(); ++i)
            ASSERT_TRUE(store.insert_photo_node("p1", assets[i], static_cast<std::int64_t>(i)).has_value());
        for (std::size_t i = 1; i < assets.size(); ++i)
            ASSERT_TRUE(store.union_photo_nodes("p1", assets[0], assets[i]).has_value());
        for (const auto& a : assets) ASSERT_TRUE(store.assign_photo_cluster("p1", a).has_value());
    }

    // `n` exact copies a0000.. with descending scores, 100 bytes each.
    void exact_group(int n) {
        // Scores fall by 0.001 per copy, which makes a0000 the best. Copy 5 alone looks different
        // (level 200 against 10), which makes it the second anchor in the section tests.
        for (int i = 0; i < n; ++i)
            stage(asset_name(i), {{"bundleDigest", kGroupDigest},
                                  {"bundleComplete", true},
                                  {"score", 0.9 - i * 0.001},
                                  {"bytes", 100},
                                  {"bytesKnown", true},
                                  {"appearance", uniform(i == 5 ? 200 : 10)}});
    }

    // Gives the number of sections written. A failure also gives 0, but it is recorded first, so a
    // test that expects 0 cannot pass on an error.
    std::uint64_t emit(PhotoGroupKind kind, const std::string& key, std::uint64_t count) {
        auto r = pj::emit_group(store, "p1", kind, key, count);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(0);
    }

    // The lookup has two layers: the outer result says whether the query worked, the inner one
    // whether the finding exists. If either is missing, the failure is recorded and null is
    // returned.
    json finding(const std::string& id) {
        auto f = store.finding("p1", id);
        EXPECT_TRUE(f.has_value() && f->has_value()) << id;
        return f.has_value() && f->has_value() ? **f : json();
    }

    // Reads the events from the start of the job and keeps the section payloads, so counts are not
    // disturbed by other event types.
    std::vector<json> section_events() {
        std::vector<json> out;
        const auto events = store.events("p1", 0, 10000).value();
        for (const auto& e : events)
            if (e.payload.contains("type") && e.payload["type"] == "photoReviewSection") out.push_back(e.payload);
        return out;
    }

    // Tests that loop over variants assign a new store here, which drops the members and findings
    // of the previous round.
    ov_store::Store store = photo_support::running_store();
};

// Null means that the asset is not in the record, so callers can test presence with is_object().
json member_of(const json& record, const std::string& asset) {
    for (const json& m : record["members"])
        if (m["assetId"] == asset) return m;
    return json();
}

TEST(KeeperOrder, BetterRankedBeforeAndDiversity) {
    struct Case {
        json a, b;
        bool better, ranked;
    };
    // A score that is not a number is treated like a missing one.
    const json nan_score = {{"score", "x"}};
    // better() looks at the score alone, while ranked_before() uses the favourite flag to break a
    // tie. A present score beats a missing one. Two equal favourites give false, so the order is
    // strict, and "yes" does not count as a favourite because only a real true does.
    const Case cases[] = {
        {{{"score", 0.5}}, {{"score", 0.4}}, true, true},
        {{{"score", 0.4}}, {{"score", 0.5}}, false, false},
        {{{"score", 0.5}}, json::object(), true, true},
        {json::object(), {{"score", 0.5}}, false, false},
        {{{"score", 1}}, {{"score", 0.5}}, true, true},  // integers compare as reals
        {{{"score", 0.5}, {"favorite", true}}, {{"score", 0.5}}, false, true},
        {{{"favorite", true}}, nan_score, false, true},  // neither finite: a tie
        {{{"score", 0.5}, {"favorite", true}}, {{"score", 0.5}, {"favorite", true}}, false, false},
        {{{"score", 0.5}, {"favorite", "yes"}}, {{"score", 0.5}}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pj::better(c.a, c.b), c.better) << c.a << " " << c.b;
        EXPECT_EQ(pj::ranked_before(c.a, c.b), c.ranked) << c.a << " " << c.b;
    }
    // Opposite extremes give the full value 1.0. A missing signature or one of the wrong length
    // gives no value, even when both sides are identical.
    EXPECT_DOUBLE_EQ(pj::diversity({{"appearance", uniform(0)}}, {{"appearance", uniform(255)}}).value(), 1.0);
    EXPECT_FALSE(pj::diversity({{"appearance", uniform(0)}}, json::object()).has_value());
    EXPECT_FALSE(pj::diversity({{"appearance", {1, 2}}}, {{"appearance", {1, 2}}}).has_value());
}

TEST_F(Groups, ASimilarClusterOfOneExactCopyWritesNothing) {
    // Both members share one complete digest, so a similar group would only repeat the exact one.
    // Neither a finding nor an event may be left behind.
    exact_group(2);
    cluster({asset_name(0), asset_name(1)});
    EXPECT_EQ(emit(PhotoGroupKind::Similar, asset_name(0), 2), 0u);
    EXPECT_TRUE(store.findings("p1")->empty());
    EXPECT_TRUE(section_events().empty());
}

TEST_F(Groups, TheSimilarIdDependsOnlyOnTheMembers) {
    // The two rounds stage and join the same members in different orders and with different roots,
    // b and then c, so an id built from the root or the insertion order would differ.
    std::string ids[2];
    for (int order = 0; order < 2; ++order) {
        store = photo_support::running_store();
        std::vector<std::string> assets = {"b", "a", "c"};
        if (order == 1) assets = {"c", "b", "a"};
        for (const auto& a : assets) stage(a, {{"creationTime", 1.0}, {"appearance", uniform(3)}});
        cluster(assets);
        // A similar group is addressed by its cluster root, which cluster() takes from the first
        // asset.
        ASSERT_EQ(emit(PhotoGroupKind::Similar, assets[0], 3), 1u);
        auto all = store.findings("p1").value();
        ASSERT_EQ(all.size(), 1u);
        ids[order] = all[0]["id"];
        EXPECT_EQ(all[0]["title"], "3 shots from the same moment");
        EXPECT_EQ(all[0]["reason"],
                  "Capture times and compatible local Vision features are similar. Compare expression, subject "
                  "sharpness and framing before choosing. Similarity does not prove identical originals.");
    }
    EXPECT_EQ(ids[0], ids[1]);
    // The prefix is followed by 64 characters; rfind with position 0 matches at the very start and
    // nowhere else.
    ASSERT_EQ(ids[0].size(), std::string("similar-").size() + 64);
    EXPECT_EQ(ids[0].rfind("similar-", 0), 0u);
}

TEST_F(Groups, SimilarTextsWithoutCaptureTimeOrAppearance) {
    // b lacks a capture time, and its three appearance entries are too few to be usable. One such
    // member is enough to change the title and both parts of the reason for the whole group.
    stage("a", {{"creationTime", 1.0}, {"appearance", uniform(3)}});
    stage("b", {{"appearance", {1, 2, 3}}});
    cluster({"a", "b"});
    ASSERT_EQ(emit(PhotoGroupKind::Similar, "a", 2), 1u);
    const json f = store.findings("p1").value().at(0);
    EXPECT_EQ(f["title"], "2 visually similar photos");
    EXPECT_EQ(f["reason"],
              "Compatible local Vision features are similar. Capture time is unavailable for one or more photos, so "
              "this group does not establish the same moment. Compare the originals before choosing. Similarity does "
              "not prove identical originals. Appearance evidence was unavailable for one or more photos; candidates "
              "used a bounded feature-vector index.");
    // With no usable signature there is nothing to compare, so the diversity is stored as null and
    // not as 0.
    EXPECT_TRUE(member_of(f, "b")["diversity"].is_null());
    EXPECT_EQ(f["globalGroupId"], f["id"]);
}

TEST_F(Groups, FiveMembersHaveOneAnchorSixCanHaveTwo) {
    // The odd member scores 0.86 of 0.9 with five members and 0.85 with six, both well above 0.65
    // * 0.9 = 0.585. The score therefore cannot explain the difference; the group size does.
    for (int n : {5, 6}) {
        store = photo_support::running_store();
        // the last member looks different and still scores above 0.65 of the best
        for (int i = 0; i < n; ++i)
            stage(asset_name(i), {{"bundleDigest", kGroupDigest},
                                  {"bundleComplete", true},
                                  {"score", 0.9 - i * 0.01},
                                  {"appearance", uniform(i == n - 1 ? 200 : 10)}});
        ASSERT_EQ(emit(PhotoGroupKind::Exact, kGroupDigest, static_cast<std::uint64_t>(n)), 1u);
        const json f = finding(std::string("exact-") + kGroupDigest);
        // Braces around a single string build a one-element array, the shape in which the anchors
        // are stored.
        const json expected = n == 5 ? json{"a0000"} : json{"a0000", asset_name(n - 1)};
        EXPECT_EQ(f["globalKeeperAssetIds"], expected) << n;
        EXPECT_EQ(f["title"], std::to_string(n) + " exact photo copies");
        EXPECT_EQ(f["sectionCount"], 1);
    }
}

TEST_F(Groups, AFirstAnchorWithoutScoreFallsBackToTheBestRankedOther) {
    // Six members, so that a second anchor is allowed at all. None has a score or an appearance,
    // which leaves the ranking, and thus the favourite flag, to choose.
    stage("a", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}, {"favorite", true}});
    stage("b", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}, {"favorite", true}, {"manualKeep", true}});
    stage("c", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}});
    stage("d", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}, {"favorite", true}});
    stage("e", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}});
    stage("f", {{"bundleDigest", kGroupDigest}, {"bundleComplete", true}});
    ASSERT_EQ(emit(PhotoGroupKind::Exact, kGroupDigest, 6), 1u);
    // a is first (a favourite, no score); b is a manual keep; d is the next favourite
    EXPECT_EQ(finding(std::string("exact-") + kGroupDigest)["globalKeeperAssetIds"], (json{"a", "d"}));
}

TEST_F(Groups, OneHundredTwentySixMembersMakeOnePlainSection) {
    // The largest group that stays whole. Its id has no section suffix and its title no section
    // text, yet it still reports itself as section 0 of 1.
    exact_group(126);
    ASSERT_EQ(emit(PhotoGroupKind::Exact, kGroupDigest, 126), 1u);
    const json f = finding(std::string("exact-") + kGroupDigest);
    EXPECT_EQ(f["members"].size(), 126u);
    EXPECT_EQ(f["title"], "126 exact photo copies");
    EXPECT_EQ(f["sectionIndex"], 0);
    EXPECT_EQ(f["globalMemberCount"], 126);
    EXPECT_EQ(section_events(), (std::vector<json>{{{"type", "photoReviewSection"},
                                                    {"groupId", std::string("exact-") + kGroupDigest},
                                                    {"sectionIndex", 0},
                                                    {"sectionCount", 1}}}));
}

TEST_F(Groups, OneHundredTwentySevenMembersMakeTwoSectionsWithTheAnchors) {
    // One member past the limit: a0000 to a0125 fill section 0, and a0126 is left for section 1.
    exact_group(127);
    ASSERT_EQ(emit(PhotoGroupKind::Exact, kGroupDigest, 127), 2u);
    const std::string id = std::string("exact-") + kGroupDigest;
    const json s0 = finding(id + "-section-0");
    const json s1 = finding(id + "-section-1");
    // A divided group is stored under its section ids only; nothing is written under the plain
    // group id.
    EXPECT_FALSE(store.finding("p1", id)->has_value());
    const json anchors = s0["globalKeeperAssetIds"];
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0], "a0000");
    EXPECT_EQ(s1["globalKeeperAssetIds"], anchors);

    // a0005 is preferred to the higher scoring a0001 because it looks different from the first
    // anchor.
    EXPECT_EQ(anchors[1], "a0005");
    EXPECT_EQ(s0["members"].size(), 126u);  // both anchors are own members here
    EXPECT_EQ(s0["title"], "127 exact photo copies \u00b7 section 1 of 2");
    EXPECT_EQ(s1["title"], "127 exact photo copies \u00b7 section 2 of 2");
    // One own member plus the two anchors, repeated here so that the reviewer can compare against
    // them.
    ASSERT_EQ(s1["members"].size(), 3u);
    EXPECT_TRUE(member_of(s1, asset_name(126)).is_object());
    for (const json& a : anchors) {
        const json m = member_of(s1, a);
        EXPECT_EQ(m["protected"], true);
        EXPECT_EQ(m["globalKeeperAnchor"], true);
        EXPECT_EQ(m["suggestedRemove"], false);
    }
    // own members that are no anchor are suggested; added anchors count for nothing
    EXPECT_EQ(s1["suggestedAssetIds"], json{asset_name(126)});
    EXPECT_EQ(s1["estimatedSavings"], 100);
    EXPECT_EQ(s1["bytes"], 100);
    // 126 own members less 2 anchors leave 124 suggestions, so the savings are 124 * 100 = 12400,
    // while the bytes count all 126 as 12600.
    EXPECT_EQ(s0["suggestedAssetIds"].size(), 124u);
    EXPECT_EQ(s0["estimatedSavings"], 12400);
    EXPECT_EQ(s0["bytes"], 12600);
    EXPECT_EQ(s1["sectionIndex"], 1);
    EXPECT_EQ(s1["sectionCount"], 2);
    EXPECT_NE(s1["reason"].get<std::string>().find(
                  " This large group is divided into review sections. Global keeper anchors appear in every section "
                  "and stay protected."),
              std::string::npos);
    const auto events = section_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["sectionIndex"], 1);
    EXPECT_EQ(events[1]["groupId"], id);
}

TEST_F(Groups, LargeQualityGroupsSuggestNothing) {
    // The members have known sizes, so savings of 0 come from the group kind and not from missing
    // data.
    for (int i = 0; i < 127; ++i) stage(asset_name(i), {{"score", 0.5}, {"bytes", 10}, {"bytesKnown", true}}, true);
    ASSERT_EQ(emit(PhotoGroupKind::Quality, "quality", 127), 2u);
    for (const char* id : {"quality-review-section-0", "quality-review-section-1"}) {
        const json s = finding(id);
        EXPECT_TRUE(s["suggestedAssetIds"].empty());
        EXPECT_EQ(s["estimatedSavings"], 0);
        EXPECT_TRUE(s["globalKeeperAssetIds"].empty());
        for (const json& m : s["members"]) {
            EXPECT_EQ(m["qualityOnly"], true);
            EXPECT_EQ(m["reviewOnly"], true);
            EXPECT_EQ(m["suggestedRemove"], false);
        }
        EXPECT_NE(s["reason"].get<std::string>().find("No removals are recommended."), std::string::npos);
    }
    // 127 - 126 = 1: quality groups have no anchors, so none are added to the second section.
    EXPECT_EQ(finding("quality-review-section-1")["members"].size(), 1u);
}

// The section record of one member whose "path" is `filler` bytes long.
TEST_F(Groups, ASectionOfExactlyTheBudgetIsWrittenOneByteMoreIsNot) {
    // Each call starts from a new store and enlarges the stored review directly in SQL. In
    // SQLite's printf, a precision on %c repeats the character, so the path becomes exactly
    // `filler` bytes.
    auto staged_with = [&](std::size_t filler) {
        store = photo_support::running_store();
        stage("a", {{"score", 0.5}}, true);
        // past the staging budget only by hand, as a large record would be
        const std::string sql =
            "UPDATE photo_members SET review=json_set(review,'$.path',printf('%." + std::to_string(filler) + "c','x'))";
        ASSERT_TRUE(ov_store::testing::exec(store, sql).has_value());
    };
    staged_with(100);
    ASSERT_EQ(emit(PhotoGroupKind::Quality, "quality", 1), 1u);
    const std::size_t base = ov_json::dump(finding("quality-review")).value().size();
    // Everything but the filler takes base - 100 bytes, and each x adds one byte without escaping.
    // If base were 700, the filler could be the budget less 600.
    const std::size_t exact = 100 + pj::kTransportBudget - base;

    staged_with(exact);
    ASSERT_EQ(emit(PhotoGroupKind::Quality, "quality", 1), 1u);
    EXPECT_EQ(ov_json::dump(finding("quality-review")).value().size(), pj::kTransportBudget);

    // The limit is inclusive: a record of exactly the budget is written, and one byte more fails
    // the call without leaving a finding.
    staged_with(exact + 1);
    auto r = pj::emit_group(store, "p1", PhotoGroupKind::Quality, "quality", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Review section exceeds transport budget");
    EXPECT_TRUE(store.findings("p1")->empty());
}

// State for the check hook, which is a plain function pointer and cannot capture. The flag makes
// the hook send its request once.
struct CancelAfterFirstSection {
    ov_store::Store* store;
    bool cancelled = false;
};

TEST_F(Groups, ACancelBetweenSectionsWritesNoFurtherSection) {
    // 300 members would make three sections of 126, 126 and 48 own members, so there is work left
    // to stop after the first.
    exact_group(300);
    // The guard must stay alive across emit_group, because an interrupt for a job without a
    // registered grouping is dropped.
    auto running = pj::GroupingGuard::begin("p1");
    ASSERT_TRUE(running.has_value());
    CancelAfterFirstSection ctx{&store};
    // The hook runs at each check and waits until section 0 can be read from the store, which
    // places the cancel after the first write. The false argument means cancel; true would mean
    // pause.
    pj::testing::observe_checks(
        [](std::string_view job, void* c) {
            auto* state = static_cast<CancelAfterFirstSection*>(c);
            if (job != "p1" || state->cancelled) return;
            if (state->store->finding("p1", std::string("exact-") + kGroupDigest + "-section-0").value()) {
                state->cancelled = true;
                pj::interrupt("p1", false);
            }
        },
        &ctx);
    auto r = pj::emit_group(store, "p1", PhotoGroupKind::Exact, kGroupDigest, 300);
    pj::testing::observe_checks(nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Photo grouping cancelled; unpublished review rolled back");
    // Section 0 and its event are still there: emit_group stops before the next section but does
    // not itself remove what it has written.
    EXPECT_EQ(section_events().size(), 1u);
    EXPECT_EQ(store.findings("p1")->size(), 1u);
}

}  // namespace
