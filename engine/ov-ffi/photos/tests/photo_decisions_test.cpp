/*
 * Checks how raw photo records are compacted, judged one by one and ranked within a group. Most
 * tests pass a small source through compact(), which also derives flags, reasons and missing
 * evidence, and hand the results to group(), which orders them, suggests removals and adds up
 * bytes. Others call member() directly. The cases sit at the bounds and on wrongly typed values,
 * because a wrong type must neither protect a photo nor pass as a score.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"

namespace {

using nlohmann::json;
using ov_ffi::photo_decisions::group;
using ov_ffi::photo_decisions::member;

// Entries in extra win over the defaults, because update() overwrites equal keys. Every member
// otherwise counts 10 known bytes, which the totals below rely on.
json m(const std::string& id, json extra = json::object()) {
    json source = {{"bytes", 10}, {"bytesKnown", true}, {"thumbnailPath", "/t/" + id}};
    source.update(extra);
    return ov_ffi::photo_jobs::compact(id, source);
}

std::vector<std::string> order(const json& finding) { return finding["assetIds"].get<std::vector<std::string>>(); }

TEST(PhotoGroup, EmptyGroupIsProtectedWithNothingToSave) {
    // The last argument asks for removal suggestions. It is true here, so the empty list below
    // comes from having no members and not from the switch.
    auto [id, f] = group("g", "similar", "T", {}, "R", true);
    EXPECT_EQ(id, "g");
    EXPECT_EQ(f["members"], json::array());
    EXPECT_EQ(f["assetIds"], json::array());
    EXPECT_EQ(f["thumbnailPaths"], json::array());
    EXPECT_EQ(f["suggestedAssetIds"], json::array());
    EXPECT_EQ(f["bytes"], 0u);
    EXPECT_EQ(f["estimatedSavings"], 0u);
    EXPECT_EQ(f["bytesKnown"], true);
    EXPECT_EQ(f["tier"], "protected");
    for (const char* key : {"requiresConfirmation", "deletionSyncsThroughICloud", "reviewOnly"})
        EXPECT_EQ(f[key], true) << key;
    EXPECT_EQ(f["action"], "photoDelete");
    EXPECT_EQ(f["recovery"], "none");
    EXPECT_EQ(f["subtitle"], "Compare before removing. Favourites and manual keeps stay protected.");
}

TEST(PhotoGroup, OneMemberIsNeverSuggested) {
    struct Case {
        json appearance;
        json diversity;
    };
    // 192 numbers make a usable appearance, and a lone member then has diversity 0.0. With 191
    // numbers or with text there is nothing to compare, so diversity is null. The low score of 0.1
    // does not matter, as the only member is always the one to keep.
    for (const Case& c : {Case{json(std::vector<int>(192, 7)), json(0.0)}, Case{json(std::vector<int>(191, 7)), json()},
                          Case{json("x"), json()}}) {
        auto [id, f] = group("g", "similar", "T", {m("a", {{"appearance", c.appearance}, {"score", 0.1}})}, "R", true);
        EXPECT_EQ(f["members"][0]["diversity"], c.diversity);
        EXPECT_EQ(f["members"][0]["suggestedKeep"], true);
        EXPECT_EQ(f["members"][0]["suggestedRemove"], false);
        EXPECT_EQ(f["estimatedSavings"], 0u);
        EXPECT_EQ(f["tier"], "review");
    }
}

TEST(PhotoGroup, RanksFavouritesThenScoresThenUnscoredStably) {
    // The input order matters: "negzero" stands before "poszero" and "tie1" before "tie2", so the
    // result tells a real ranking from a merely stable sort.
    std::vector<json> members = {
        m("unscored1"),
        m("low", {{"score", 0.1}}),
        m("high", {{"score", 0.9}}),
        m("fav", {{"favorite", true}, {"score", 0.2}}),
        m("unscored2"),
        m("tie1", {{"score", 0.5}}),
        m("tie2", {{"score", 0.5}}),
        m("negzero", {{"score", -0.0}}),
        m("poszero", {{"score", 0.0}}),
        m("textscore", {{"score", "1"}}),
    };
    auto [id, f] = group("g", "similar", "T", members, "R", false);
    // The favourite leads with 0.2 although "high" has 0.9. Equal scores keep their input order,
    // yet 0.0 goes ahead of -0.0, which a plain == comparison would have left as they came. The
    // text score "1" counts as no score, so it stays behind the other unscored members.
    EXPECT_EQ(order(f), (std::vector<std::string>{"fav", "high", "tie1", "tie2", "low", "poszero", "negzero",
                                                  "unscored1", "unscored2", "textscore"}));
    // With the last argument false nothing is suggested, although the ranking is still done.
    EXPECT_EQ(f["suggestedAssetIds"], json::array());
    EXPECT_EQ(f["estimatedSavings"], 0u);
    for (const json& member : f["members"]) EXPECT_EQ(member["suggestedRemove"], false);
}

TEST(PhotoGroup, SuggestsLowerRankedMembersAndCountsTheirBytes) {
    const json same = std::vector<int>(192, 9);
    // "b" comes first in the input but scores 0.2 against 0.8, so "a" is kept and "b" suggested.
    // The savings count only b's 10 bytes, while the group total is 20.
    auto [id, f] = group(
        "g", "duplicates", "T",
        {m("b", {{"score", 0.2}, {"appearance", same}}), m("a", {{"score", 0.8}, {"appearance", same}})}, "R", true);
    EXPECT_EQ(order(f), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f["suggestedAssetIds"], json::array({"b"}));
    EXPECT_EQ(f["members"][1]["suggestedRemove"], true);
    EXPECT_EQ(f["members"][1]["diversity"], 0.0);
    EXPECT_EQ(f["estimatedSavings"], 10u);
    EXPECT_EQ(f["bytes"], 20u);
}

TEST(PhotoGroup, ByteTotalsSaturate) {
    const std::uint64_t half = std::uint64_t{1} << 63;
    // The first two sizes add up to 2^64 + 5, which would wrap round to 5 in 64 bits; the total
    // must stop at the maximum instead. The sizes -4 and 1.5 must not pull it down again.
    auto [id, f] = group(
        "g", "duplicates", "T",
        {m("a", {{"bytes", half}}), m("b", {{"bytes", half + 5}}), m("c", {{"bytes", -4}}), m("d", {{"bytes", 1.5}})},
        "R", false);
    EXPECT_EQ(f["bytes"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(f["bytesKnown"], true);
    // The text "yes" is not the boolean true, and one member of unknown size makes the whole
    // group's size unknown.
    auto [id2, g] = group("g", "duplicates", "T", {m("a"), m("b", {{"bytesKnown", "yes"}})}, "R", false);
    EXPECT_EQ(g["bytesKnown"], false);
}

TEST(PhotoMember, FavouriteFlagAndProtection) {
    struct Case {
        json source;
        bool favourite;
        bool is_protected;
    };
    // A boolean "favorite" decides even when it is false; "isFavorite" is consulted only when
    // "favorite" is absent or not a boolean. Likewise the number 1 is no manual keep.
    const Case cases[] = {
        {{{"favorite", false}, {"isFavorite", true}}, false, false},
        {{{"isFavorite", true}}, true, true},
        {{{"favorite", "true"}, {"isFavorite", true}}, true, true},
        {{{"manualKeep", true}}, false, true},
        {{{"manualKeep", 1}}, false, false},
    };
    for (const Case& c : cases) {
        const json r = member("a", c.source);
        EXPECT_EQ(r["favorite"], c.favourite) << c.source;
        EXPECT_EQ(r["protected"], c.is_protected) << c.source;
    }
    const json both = member("a", {{"favorite", true}, {"manualKeep", true}});
    // Both reasons are given, the favourite first. The escapes are the UTF-8 bytes of a long dash.
    EXPECT_EQ(both["reasons"], json::array({"Favourite \xE2\x80\x94 protected", "Manual keep \xE2\x80\x94 protected"}));
}

TEST(PhotoMember, QualityReasonsAtTheirBounds) {
    const json dark_exposure = {{"mean", 0.01}, {"darkFraction", 0.9}, {"brightFraction", 0.0}};
    struct Case {
        json quality;
        std::vector<std::string> reasons;
    };
    // The first two cases sit on the bounds and give no reason. A dark warning needs a low mean
    // and a large dark share together: 0.01 with 0.8 gives none, nor does 0.04 with 0.85, but 0.01
    // with 0.9 does. A bright share of 0.8 passes, while 0.8000001 is reported.
    const Case cases[] = {
        {{{"faceQuality", 0.3},
          {"subjectSharpness", 0.006},
          {"exposure", {{"mean", 0.01}, {"darkFraction", 0.8}, {"brightFraction", 0.8}}}},
         {}},
        {{{"exposure", {{"mean", 0.04}, {"darkFraction", 0.85}, {"brightFraction", 0.0}}}}, {}},
        {{{"likelyBlink", true}, {"faceQuality", 0.29}, {"subjectSharpness", 0.005}, {"exposure", dark_exposure}},
         {"Possible blink; inspect the eyes before deciding",
          "Lower face capture quality; inspect lighting and sharpness",
          "Face may be soft; intentional blur can affect this score",
          "Possibly very dark; check whether the silhouette is intentional"}},
        {{{"exposure", {{"mean", 0.5}, {"darkFraction", 0.0}, {"brightFraction", 0.8000001}}}},
         {"Possible highlight clipping; review the original"}},
        // the subject's exposure stands in for the whole frame's
        {{{"exposure", dark_exposure},
          {"subjectExposure", {{"mean", 0.5}, {"darkFraction", 0.1}, {"brightFraction", 0.1}}}},
         {}},
        // an exposure missing a number makes the record unreadable
        {{{"likelyBlink", true}, {"exposure", {{"mean", 0.5}}}}, {}},
    };
    for (const Case& c : cases) {
        const json r = member("a", {{"quality", c.quality}});
        // An empty vector converts to an empty JSON array, so a record without reasons must hold
        // [] and not null.
        EXPECT_EQ(r["reasons"], json(c.reasons)) << c.quality;
    }
    // A text blink drops the quality reasons only.
    const json r = member("a", {{"favorite", true}, {"quality", {{"likelyBlink", "yes"}, {"faceQuality", 0.1}}}});
    EXPECT_EQ(r["reasons"], json::array({"Favourite \xE2\x80\x94 protected"}));
}

TEST(PhotoMember, MissingEvidenceIsListedOnceAfterTheSourcesOwn) {
    // No creation time is given and the appearance is one number short of 192, so two names are
    // added after the source's own "faces".
    const json source = {
        {"unavailableEvidence", {"faces"}}, {"appearance", std::vector<int>(191, 1)}, {"signals", {{"raw", 1}}}};
    const json once = ov_ffi::photo_jobs::compact("a", source);
    EXPECT_EQ(once["unavailableEvidence"], json::array({"faces", "captureTime", "appearance"}));
    // Compacting a compacted record must change nothing here: names already listed are not added a
    // second time.
    const json twice = ov_ffi::photo_jobs::compact("a", once);
    EXPECT_EQ(twice["unavailableEvidence"], json::array({"faces", "captureTime", "appearance"}));
    const json full = member("a", {{"creationTime", 5}, {"appearance", std::vector<int>(192, 1)}});
    EXPECT_EQ(full["unavailableEvidence"], json::array());
}

TEST(PhotoCompact, KeepsTheFortyTwoKeysAndNothingElse) {
    const auto keys = ov_ffi::photo_jobs::testing::compact_keys();
    ASSERT_EQ(keys.size(), 42u);
    // None of these four may survive. Since the result has exactly 42 members and contains every
    // listed key, there is no room for a stray one.
    json source = {{"signals", {{"x", 1}}}, {"diversity", 3}, {"suggestedKeep", true}, {"other", nullptr}};
    // Null values show that a key is kept because it is present, whatever it holds;
    // "thumbnailPath" and "bytesKnown" are then replaced by "" and false.
    for (const auto& k : keys) source[k] = nullptr;
    source["assetIdentifier"] = "raw";
    const json c = ov_ffi::photo_jobs::compact("a", source);
    EXPECT_EQ(c.size(), 42u);
    for (const auto& k : keys) EXPECT_TRUE(c.contains(k)) << k;
    EXPECT_EQ(c["assetIdentifier"], "raw");
    EXPECT_EQ(c["assetId"], "a");
    EXPECT_EQ(c["thumbnailPath"], "");
    EXPECT_EQ(c["bytesKnown"], false);

    // Keys absent from the source stay absent instead of turning up as null. Apart from
    // "isFavorite", everything in the result is derived.
    const json bare = ov_ffi::photo_jobs::compact("b", {{"isFavorite", true}, {"signals", {}}});
    EXPECT_EQ(bare, json({{"id", "b"},
                          {"assetId", "b"},
                          {"favorite", true},
                          {"isFavorite", true},
                          {"protected", true},
                          {"thumbnailPath", ""},
                          {"bytesKnown", false},
                          {"unavailableEvidence", {"captureTime", "appearance"}},
                          {"reasons", {"Favourite \xE2\x80\x94 protected"}}}));
}

}  // namespace
