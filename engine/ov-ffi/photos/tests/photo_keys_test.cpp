/*
 * Checks the index keys built for a photo and the reading of its appearance bytes. photo()
 * assembles a source record and turns it into evidence, which the tests pass to index_keys,
 * comparing the strings and often their order. With false as the second argument the function
 * gives the keys a photo is filed under; with true it gives the keys to search, which also cover
 * neighbouring buckets. A dated photo gets its time keys first; the other kinds hold an appearance
 * colour or a pair of feature values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace {

using nlohmann::json;
namespace pj = ov_ffi::photo_jobs;
using Keys = std::vector<std::string>;

// Fields that are not given stay out of the source altogether, so the undated and no-appearance
// paths are reached. The revision goes into the print value, and it is the one that shows up in
// the key prefix.
ov_core::photo::SimilarityPhoto photo(std::vector<float> values, std::uint32_t revision = 2,
                                      std::optional<double> capture = std::nullopt,
                                      std::optional<std::vector<std::uint8_t>> appearance = std::nullopt,
                                      const std::string& provider = "apple_vision") {
    json source = {
        {"signals",
         {{"featurePrint", photo_support::envelope(provider, photo_support::print_value(values, revision))}}}};
    if (capture) source["creationTime"] = *capture;
    if (appearance) source["appearance"] = *appearance;
    auto p = pj::evidence("a", source);
    EXPECT_TRUE(p.has_value());
    return *p;
}

// The default of 64 cells with three bytes each makes 192 bytes, the length that yields a colour
// bucket below.
std::vector<std::uint8_t> colour_signature(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::size_t cells = 64) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < cells; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

Keys with_prefix(const Keys& keys, std::string_view prefix) {
    Keys out;
    for (const auto& k : keys)
        if (k.starts_with(prefix)) out.push_back(k);
    return out;
}

// The prefix is a JSON array of provider and revision, so prints of different revisions never
// share a key.
const std::string P = "[\"apple_vision\",2]:";

TEST(PhotoKeys, FiledKeysWithoutCaptureOrAppearance) {
    // Values are floored into buckets: -0.1 lands in -1, not in 0. The last three numbers are the
    // pair index and the buckets of the two values.
    EXPECT_EQ(pj::index_keys(photo({-0.1f, 0.43f}), false), (Keys{P + "f:all:2:0:0:-1:1", P + "f:missing:2:0:0:-1:1"}));
    // The bucket width depends on the revision: 12 falls in bucket 2 at revision 1 but in bucket
    // 54 at revision 0.
    EXPECT_EQ(pj::index_keys(photo({12.0f, 12.0f}, 1), false),
              (Keys{"[\"apple_vision\",1]:f:all:2:0:0:2:2", "[\"apple_vision\",1]:f:missing:2:0:0:2:2"}));
    EXPECT_EQ(pj::index_keys(photo({12.0f, 12.0f}, 0), false)[0], "[\"apple_vision\",0]:f:all:2:0:0:54:54");
    // an odd count: the last pair has qb 0
    EXPECT_EQ(
        pj::index_keys(photo({0.5f, 0.5f, 0.5f}), false),
        (Keys{P + "f:all:3:0:0:2:2", P + "f:missing:3:0:0:2:2", P + "f:all:3:0:1:2:0", P + "f:missing:3:0:1:2:0"}));
}

TEST(PhotoKeys, AppearanceLevelsAndBuckets) {
    struct Case {
        std::vector<std::uint8_t> appearance;
        std::string bucket;
    };
    // The level of each channel runs from 0 to 3, with 64 already in level 1. Lists of 191 and 193
    // bytes miss 192 by one on either side and count as no appearance.
    const Case cases[] = {{colour_signature(0, 0, 0), "000"},
                          {colour_signature(255, 255, 255), "333"},
                          {colour_signature(0, 255, 64), "031"},
                          {std::vector<std::uint8_t>(191, 200), "none"},
                          {std::vector<std::uint8_t>(193, 200), "none"}};
    for (const Case& c : cases) {
        const Keys keys = pj::index_keys(photo({0.0f, 0.0f}, 2, 59.9, c.appearance), false);
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys[0], P + "t:1:" + c.bucket);
        // A usable appearance gives an "a:" key and no "f:missing" key; without one it is the
        // other way round.
        EXPECT_EQ(with_prefix(keys, P + "a:"), c.bucket == "none" ? Keys{} : Keys{P + "a:" + c.bucket});
        EXPECT_EQ(with_prefix(keys, P + "f:missing").size(), c.bucket == "none" ? 1u : 0u);
    }
}

TEST(PhotoKeys, LookupNeighbourhoodInBucketOrder) {
    const Keys keys = pj::index_keys(photo({0.0f}, 2, 59.9, colour_signature(0, 255, 64)), true);
    Keys expected;
    // Levels 0, 3, 1 widen to red 0-1, green 2-3 and blue 0-2, cut off at 0 and 3. That makes 2 x
    // 2 x 3 = 12 colours, red changing fastest, for time bucket 1 and the one before it.
    for (const char* t : {"0", "1"})
        for (const char* b : {"020", "120", "030", "130", "021", "121", "031", "131", "022", "122", "032", "132"})
            expected.push_back(P + "t:" + t + ":" + b);
    EXPECT_EQ(keys, expected);  // dated: time keys only
}

TEST(PhotoKeys, TimeBuckets) {
    EXPECT_EQ(pj::index_keys(photo({0.0f}, 2, -0.5), false)[0], P + "t:-1:none");
    EXPECT_EQ(pj::index_keys(photo({0.0f}, 2, 1e300), false)[0], P + "t:9223372036854775807:none");
    const Keys low = pj::index_keys(photo({0.0f}, 2, -1e300), true);
    // A search also asks for the bucket before its own; at the lowest 64-bit number that one stays
    // put instead of wrapping round.
    EXPECT_EQ(low[0], P + "t:-9223372036854775808:000");
    // huge feature values saturate as well
    const Keys huge = pj::index_keys(photo({3e38f, -3e38f}), true);
    // The last key is the upper neighbour of both buckets: the first is at the maximum and stays
    // there, the second moves one up from the minimum.
    EXPECT_EQ(huge.back(), P + "f:all:2:0:0:9223372036854775807:-9223372036854775807");
}

TEST(PhotoKeys, NineValuesUseEight) {
    const Keys keys = pj::index_keys(photo({1, 2, 3, 4, 5, 6, 7, 8, 9}), false);
    // Four pairs with an "all" and a "missing" key each make 8. The ninth value forms no pair, yet
    // the count in the key stays 9.
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.back(), P + "f:missing:9:0:3:31:36");
}

TEST(PhotoKeys, KeyCountsAtMost) {
    const std::vector<float> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // One time key, one appearance key and four "f:all" keys; without an appearance, the next line
    // has one time key and 4 x 2 feature keys.
    EXPECT_EQ(pj::index_keys(photo(eight, 2, 10.0, colour_signature(9, 9, 9)), false).size(), 6u);
    EXPECT_EQ(pj::index_keys(photo(eight, 2, 10.0), false).size(), 9u);
    // With no colour to narrow the search, all 4 x 4 x 4 = 64 colours are asked for in two time
    // buckets.
    EXPECT_EQ(pj::index_keys(photo(eight, 2, 10.0), true).size(), 128u);
    const Keys undated = pj::index_keys(photo(eight), true);
    // The 36 are four pairs with 3 x 3 neighbouring buckets each.
    EXPECT_EQ(undated.size(), 64u + 36u);
    EXPECT_EQ(with_prefix(undated, P + "a:").size(), 64u);
    EXPECT_EQ(with_prefix(undated, P + "f:all:").size(), 36u);
    // 128 is in a middle level, so each channel has three neighbours and 3 x 3 x 3 = 27 colours
    // result. A search with an appearance asks for "f:missing" in place of "f:all", which finds
    // photos filed without one.
    const Keys middle = pj::index_keys(photo(eight, 2, std::nullopt, colour_signature(128, 128, 128)), true);
    EXPECT_EQ(middle.size(), 27u + 36u);
    EXPECT_EQ(with_prefix(middle, P + "f:missing:").size(), 36u);
    EXPECT_EQ(with_prefix(middle, P + "f:missing:8:0:0:").front(), P + "f:missing:8:0:0:3:8");
}

TEST(PhotoKeys, ProviderIsQuoted) {
    const Keys keys = pj::index_keys(photo({0.0f}, 2, std::nullopt, std::nullopt, "a\"b"), false);
    // The quote in the provider is escaped as in JSON, so it cannot end the string early. A single
    // value is paired with bucket 0.
    EXPECT_EQ(keys[0], "[\"a\\\"b\",2]:f:all:1:0:0:0:0");
}

TEST(PhotoAppearance, ByteLists) {
    // One element that is not an integer from 0 to 255 refuses the whole list; even 2.0 does.
    EXPECT_EQ(pj::appearance({{"appearance", {1, 2, 300}}}), std::nullopt);
    EXPECT_EQ(pj::appearance({{"appearance", {1, -2}}}), std::nullopt);
    EXPECT_EQ(pj::appearance({{"appearance", {1, 2.0}}}), std::nullopt);
    // An empty list is a value of its own and differs from a missing field.
    EXPECT_EQ(pj::appearance({{"appearance", json::array()}}), std::vector<std::uint8_t>{});
    EXPECT_EQ(pj::appearance(json::object()), std::nullopt);
    EXPECT_EQ(pj::appearance({{"appearance", {0, 255}}}), (std::vector<std::uint8_t>{0, 255}));
}

}  // namespace
