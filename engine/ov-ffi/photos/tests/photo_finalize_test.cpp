/*
 * Checks how finalize_photos turns a JSON map from asset id to observation into an ordered list of
 * group ids and group records. Each test starts from a small base observation, changes it with
 * helpers that return copies, and compares the ids, members and texts that come back. Two kinds of
 * closeness are steered separately: equal digests lead to exact groups, feature position and
 * capture time to similar ones. No store or job is involved, since the input is plain JSON and the
 * groups are returned by value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <blake3.h>
#include <nlohmann/json.hpp>

#include <ov_base/hex.hpp>

#include "ov_ffi/photo_finalize.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace ov_ffi::photo_decisions {
namespace {

using nlohmann::json;
using photo_support::envelope;
using photo_support::print_value;

// Valid digest form: 64 hex digits. The exact-group test shows that 63 digits, or one character
// outside hex, form no group.
const std::string kDigest(64, 'a');

// An observation with a revision-1 feature print at (x, 0), a capture time
// and a full appearance signature.
json observation(float x = 0, double time = 1000) {
    // The second coordinate is fixed at 0, so the distance between two observations is the
    // difference of their x values. The 192 appearance entries matter as well: with 191 the
    // signature counts as unavailable.
    return {{"mediaType", 1},
            {"creationTime", time},
            {"appearance", std::vector<int>(192, 40)},
            {"signals", {{"featurePrint", envelope("apple_vision", print_value({x, 0}, 1), 1)}}}};
}

// Works on a copy, so calls can be nested and a shared fixture stays unchanged. An existing key is
// replaced whole: setting "signals" also drops the feature print stored under it.
json with(json o, const std::string& key, json value) {
    o[key] = std::move(value);
    return o;
}

// The flag and the digest are set together because a digest whose bundleComplete is false is
// ignored for exact grouping.
json exact(json o, const std::string& digest = kDigest) {
    o["bundleComplete"] = true;
    o["bundleDigest"] = digest;
    return o;
}

// Keeps the order of the result, so comparing this list also checks the order of the groups.
std::vector<std::string> ids(const ReviewGroups& groups) {
    std::vector<std::string> out;
    for (const auto& [id, _] : groups) out.push_back(id);
    return out;
}

// Sorted, so comparisons check which members a group has but not the order in which it lists them.
std::vector<std::string> member_ids(const json& group) {
    std::vector<std::string> out;
    for (const json& m : group["members"]) out.push_back(m["assetId"]);
    std::sort(out.begin(), out.end());
    return out;
}

// Computes the expected hash independently of the code under test. The view carries its own
// length, so zero bytes inside the input are hashed too.
std::string blake3_hex(std::string_view bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return ov_base::to_hex(out);
}

// Far apart in features, so only digests group them.
json apart(int i) { return observation(static_cast<float>(i) * 100); }

// An array is not a map of observations; it gives an empty result instead of an error.
TEST(FinalizePhotos, EmptyOrMalformedMapGivesNothing) {
    EXPECT_TRUE(finalize_photos(json::object()).empty());
    EXPECT_TRUE(finalize_photos(json::array()).empty());
}

TEST(FinalizePhotos, ExactGroupsNeedCompleteValidDigestsAndLeaveVideosOut) {
    // Neighbours sit 100 apart in features, far beyond the limit of 5.0, so no similar group mixes
    // into the list. The rejected digests come in equal pairs, so a missing group is due to the
    // digest and not to having a single member.
    const json observations = {
        {"a", exact(apart(1))},
        {"b", exact(apart(2))},
        {"c", with(exact(apart(3)), "bundleComplete", false)},
        {"v", with(exact(apart(4)), "mediaType", 2)},
        {"w", with(exact(apart(5)), "mediaType", 2.0)},  // only the integer marks a video
        {"short1", exact(apart(6), std::string(63, 'b'))},
        {"short2", exact(apart(7), std::string(63, 'b'))},
        {"nonhex1", exact(apart(8), std::string(63, 'c') + "g")},
        {"nonhex2", exact(apart(9), std::string(63, 'c') + "g")},
        {"upper1", exact(apart(10), std::string(64, 'D'))},
        {"upper2", exact(apart(11), std::string(64, 'D'))},
        {"lower1", exact(apart(12), std::string(64, 'd'))},
        {"lower2", exact(apart(13), std::string(64, 'd'))},
    };
    const ReviewGroups groups = finalize_photos(observations);
    // Groups follow the byte order of their digests: 'D' (0x44), 'a' (0x61), 'd' (0x64). Letter
    // case is not folded, so the upper and lower case forms stay two groups.
    ASSERT_EQ(ids(groups), (std::vector<std::string>{"exact-" + std::string(64, 'D'), "exact-" + kDigest,
                                                     "exact-" + std::string(64, 'd')}));
    // Five observations carry kDigest; c drops out for its incomplete bundle and v as a video,
    // which leaves the 3 in the title.
    const json& three = groups[1].second;
    EXPECT_EQ(three["category"], "duplicates");
    EXPECT_EQ(three["title"], "3 exact photo copies");
    EXPECT_EQ(member_ids(three), (std::vector<std::string>{"a", "b", "w"}));
    EXPECT_EQ(member_ids(groups[0].second), (std::vector<std::string>{"upper1", "upper2"}));
}

TEST(FinalizePhotos, SimilarGroupInsideAnExactGroupIsDroppedAndOneMemberMoreKept) {
    // Both photos share one feature point and are one second apart, so they are similar too, but a
    // similar group {a, b} would add nothing to the exact one.
    const json pair = {{"a", exact(observation(0, 1000))}, {"b", exact(observation(0, 1001))}};
    EXPECT_EQ(ids(finalize_photos(pair)), (std::vector<std::string>{"exact-" + kDigest}));

    // c has no digest. The similar set {a, b, c} is therefore not contained in the exact set {a,
    // b}, and both groups are kept although they overlap.
    json three = pair;
    three["c"] = observation(0, 1002);
    const ReviewGroups groups = finalize_photos(three);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].second["category"], "similar");
    EXPECT_EQ(member_ids(groups[1].second), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FinalizePhotos, FamiliesSplitByProviderAndRevisionWithTheirOwnFeatureLimit) {
    // Overwrites the revision-1 print that observation() made, so position, provider and revision
    // can vary independently.
    const auto at = [](const std::string& provider, std::uint32_t revision, float x) {
        json o = observation(x);
        o["signals"]["featurePrint"] = envelope(provider, print_value({x, 0}, revision), 1);
        return o;
    };
    // 3 apart: within 5.0 for revision 1, beyond 0.22 for any other
    const json observations = {{"r1a", at("apple_vision", 1, 0)}, {"r1b", at("apple_vision", 1, 3)},
                               {"r2a", at("apple_vision", 2, 0)}, {"r2b", at("apple_vision", 2, 0.1f)},
                               {"r2c", at("apple_vision", 2, 3)}, {"other", at("other", 1, 0)}};
    // r2a and r2b are 0.1 apart and group; r2c is 2.9 from its nearest neighbour and stays out.
    // "other" lies on the same point as r1a and r2a yet joins neither, because prints are compared
    // only within one provider and revision.
    const ReviewGroups groups = finalize_photos(observations);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(member_ids(groups[0].second), (std::vector<std::string>{"r1a", "r1b"}));
    EXPECT_EQ(member_ids(groups[1].second), (std::vector<std::string>{"r2a", "r2b"}));
}

TEST(FinalizePhotos, TitlesAndReasonsFollowTimesAndAppearance) {
    // The leading space belongs to the text, since this sentence is appended to the end of a
    // reason.
    constexpr std::string_view kAppearance =
        " Appearance evidence was unavailable for one or more photos; candidates used a bounded feature-vector index.";
    json no_time = observation();
    no_time.erase("creationTime");
    json no_appearance = observation();
    no_appearance.erase("appearance");
    // One missing time is enough to lose the same-moment wording. Appearance is judged separately:
    // times 1000 and 1010 still give a moment title when neither signature is usable.
    struct Case {
        const char* name;
        json first;
        json second;
        const char* title;
        bool moment;
        bool appearance_sentence;
    } cases[] = {
        {"times and appearance", observation(), observation(0, 1010), "2 shots from the same moment", true, false},
        {"one without time", observation(), no_time, "2 visually similar photos", false, false},
        {"191 entries beside none", no_appearance, with(observation(0, 1010), "appearance", std::vector<int>(191, 40)),
         "2 shots from the same moment", true, true},
    };
    for (const Case& c : cases) {
        const ReviewGroups groups = finalize_photos(json{{"a", c.first}, {"b", c.second}});
        ASSERT_EQ(groups.size(), 1u) << c.name;
        const json& g = groups[0].second;
        EXPECT_EQ(g["title"], c.title) << c.name;
        const std::string reason = g["reason"];
        // Compared as booleans, so rows with false also check that the sentence is absent.
        EXPECT_EQ(reason.starts_with("Capture times and compatible local Vision features are similar."), c.moment)
            << c.name;
        EXPECT_EQ(reason.ends_with(kAppearance), c.appearance_sentence) << c.name;
    }
}

TEST(FinalizePhotos, SimilarIdSeparatesIdsByOneZeroByteAndDiffersFromTheLiveId) {
    // Without a separator, the ids "a" and "bc" would hash the same bytes as "ab" and "c".
    const ReviewGroups groups = finalize_photos(json{{"a", observation(0, 1000)}, {"bc", observation(0, 1001)}});
    ASSERT_EQ(groups.size(), 1u);
    // The explicit length 4 covers a, zero, b, c; building the string from the literal alone would
    // stop at the zero. The live form ends every id with a zero, here 5 bytes, so its hash
    // differs.
    EXPECT_EQ(groups[0].first, "similar-" + blake3_hex(std::string("a\0bc", 4)));
    EXPECT_NE(groups[0].first, "similar-" + blake3_hex(std::string("a\0bc\0", 5)));  // the live form
    EXPECT_EQ(groups[0].second["id"], groups[0].first);
}

TEST(FinalizePhotos, UtilityOnlyWithCalibrationOrBypassAndGroupsInFixedOrder) {
    const json utility = {{"provider", "engine"}, {"revision", 1}, {"status", "available"}, {"value", true}};
    const json not_utility = {{"provider", "engine"}, {"revision", 1}, {"status", "available"}, {"value", false}};
    // q qualifies as both utility and quality, so one photo can appear in two groups. s has a dark
    // whole frame (mean 0.01) but a subject mean of 0.5, and a number where signals should be an
    // object; it joins neither group.
    json observations = {
        {"a", exact(observation(0, 1000))},
        {"b", exact(observation(0, 1001))},
        {"c", observation(0, 1002)},
        {"u", with(apart(5), "signals", {{"isUtility", utility}})},
        {"n", with(apart(6), "signals", {{"isUtility", not_utility}})},
        {"q", with(with(apart(7), "quality", {{"likelyBlink", true}}), "signals", {{"isUtility", utility}})},
        {"z", with(apart(8), "quality", {{"likelyBlink", true}})},
        {"s", with(with(apart(9), "quality",
                        {{"subjectExposure", {{"mean", 0.5}, {"darkFraction", 0.1}, {"brightFraction", 0.1}}},
                         {"exposure", {{"mean", 0.01}, {"darkFraction", 0.9}, {"brightFraction", 0}}}}),
                   "signals", 7)},
    };
    // With neither calibration nor bypass, the true utility signals of u and q produce no group.
    const ReviewGroups plain = finalize_photos(observations);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].second["category"], "duplicates");
    EXPECT_EQ(plain[1].second["category"], "similar");
    EXPECT_EQ(plain[2].first, "quality-review");
    EXPECT_EQ(member_ids(plain[2].second), (std::vector<std::string>{"q", "z"}));

    // A null calibration with the bypass flag set lets the signals count. The utility group goes
    // in ahead of quality, which moves from index 2 to 3.
    const ReviewGroups bypassed = finalize_photos_with_calibration(observations, nullptr, true);
    ASSERT_EQ(bypassed.size(), 4u);
    EXPECT_EQ(bypassed[2].first, "utility-review");
    EXPECT_EQ(bypassed[2].second["category"], "utility");
    EXPECT_EQ(bypassed[2].second["title"], "2 utility photos to review");
    EXPECT_EQ(member_ids(bypassed[2].second), (std::vector<std::string>{"q", "u"}));
    EXPECT_EQ(bypassed[3].first, "quality-review");
    EXPECT_EQ(bypassed[3].second["title"], "2 photos with quality evidence to review");
    for (const json& m : bypassed[2].second["members"]) EXPECT_EQ(m["suggestedRemove"], false);
}

}  // namespace
}  // namespace ov_ffi::photo_decisions
