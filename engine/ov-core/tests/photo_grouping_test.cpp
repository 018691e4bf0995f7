/*
 * Tests the grouping of similar photos from end to end: filtering, ordering, candidate search,
 * pair test and linking. Eligible photos are sorted by time, then undated ones by id, and a photo
 * is compared with a limited number of earlier ones found through shared keys. A pair that passes
 * the feature, appearance and time limits joins two groups, and groups of one are not returned.
 * Many cases use equal prints, so that a missing group must come from the rule under test. The
 * trace overload exposes the amount of work done and the depth of the links.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ov_core/photo_distance.hpp"
#include "ov_core/photo_grouping.hpp"
#include "photo_fixtures.hpp"

namespace ov_core::photo {
namespace {

using Groups = std::vector<std::vector<std::string>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The limits are 0.15 for appearance and 30 seconds for the capture window. Provider and revision
// match what photo() builds, so its photos are eligible by default.
SimilarityThreshold threshold(double feature = 1.0) {
    return {"apple_vision", "ported-native-v1-review-only", feature, 0.15, 30.0, 1};
}

// A photo whose feature print is the point (x, y), revision 1 everywhere.
SimilarityPhoto photo(std::string id, std::optional<double> time, float x = 0, float y = 0) {
    VisionEvidence<FeaturePrint> print{"apple_vision", 1, EvidenceStatus::available, photo_fixtures::print32({x, y}),
                                       std::nullopt};
    // Leaves the appearance empty; a test that needs colour sets it afterwards.
    return {std::move(id), time, std::move(print), std::nullopt};
}

// Equal bytes make distances easy to work out: two flat signatures differ by the difference of
// their values over 255. Another size gives a signature of the wrong length.
std::vector<std::uint8_t> flat_appearance(std::uint8_t value, std::size_t size = kAppearanceBytes) {
    return std::vector<std::uint8_t>(size, value);
}

TEST(SimilarPhotoGroups, LimitsThatAreNotFiniteAndPositiveGiveNothing) {
    const std::vector<SimilarityPhoto> photos{photo("a", 0), photo("b", 1)};
    // Shows first that the pair groups under good limits, so an empty result below is due to the
    // bad limit.
    ASSERT_EQ(similar_photo_groups(photos, threshold()), (Groups{{"a", "b"}}));
    for (const double bad : {0.0, -0.0, -1.0, kInf, -kInf, kNaN}) {
        // Walks the three limits through pointers to members and spoils one at a time on a fresh
        // threshold, so one bad limit must suffice to give nothing.
        for (double SimilarityThreshold::*limit :
             {&SimilarityThreshold::max_feature_distance, &SimilarityThreshold::max_appearance_distance,
              &SimilarityThreshold::capture_window_seconds}) {
            SimilarityThreshold t = threshold();
            t.*limit = bad;
            EXPECT_TRUE(similar_photo_groups(photos, t).empty()) << bad;
        }
    }
    // the smallest positive value is valid: equal prints are 0 apart
    SimilarityThreshold tiny = threshold();
    tiny.max_feature_distance = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(similar_photo_groups(photos, tiny), (Groups{{"a", "b"}}));
}

TEST(SimilarPhotoGroups, NothingForNoPhotoOrOneEligiblePhoto) {
    EXPECT_TRUE(similar_photo_groups({}, threshold()).empty());
    const std::vector<SimilarityPhoto> one{photo("a", 0)};
    EXPECT_TRUE(similar_photo_groups(one, threshold()).empty());
}

// The five outsiders have the same coordinates and a time within the window, so they would join
// the group if their one fault were overlooked.
TEST(SimilarPhotoGroups, OnlyPhotosOfTheProviderAndRevisionWithUsablePrintsTakePart) {
    std::vector<SimilarityPhoto> photos{photo("keep1", 0), photo("keep2", 1)};
    SimilarityPhoto other_provider = photo("provider", 2);
    other_provider.feature.provider = "other";
    SimilarityPhoto other_revision = photo("revision", 2);
    // Changes the revision inside the print; the envelope still says 1. A difference between
    // envelope revisions is covered by the pair test further down.
    other_revision.feature.value->revision = 2;
    SimilarityPhoto no_value = photo("value", 2);
    no_value.feature.value.reset();
    SimilarityPhoto unavailable = photo("status", 2);
    // The value is still there, so the status alone must exclude the photo.
    unavailable.feature.status = EvidenceStatus::error;
    SimilarityPhoto unreadable = photo("elements", 2);
    unreadable.feature.value->element_count = 3;  // 8 bytes hold two
    for (auto* p : {&other_provider, &other_revision, &no_value, &unavailable, &unreadable}) photos.push_back(*p);
    EXPECT_EQ(similar_photo_groups(photos, threshold()), (Groups{{"keep1", "keep2"}}));
}

TEST(SimilarPhotoGroups, CaptureWindowIsInclusive) {
    const std::vector<SimilarityPhoto> exact{photo("a", 100), photo("b", 130)};
    EXPECT_EQ(similar_photo_groups(exact, threshold()), (Groups{{"a", "b"}}));
    // The next double above 130 is the smallest step past the 30-second window, so no tolerance
    // may be added to the comparison.
    const std::vector<SimilarityPhoto> beyond{photo("a", 100), photo("b", std::nextafter(130.0, kInf))};
    EXPECT_TRUE(similar_photo_groups(beyond, threshold()).empty());
    // buckets 1 and 2: the later photo looks in its own bucket and the one before
    const std::vector<SimilarityPhoto> neighbours{photo("a", 59), photo("b", 61)};
    EXPECT_EQ(similar_photo_groups(neighbours, threshold()), (Groups{{"a", "b"}}));
}

TEST(SimilarPhotoGroups, OrderPutsDatedFirstThenUndatedAndNonFiniteByIdWithTiesInInputOrder) {
    // The prints are equal, so the photos end up in one group and its order shows the sort. x
    // comes first with time 5, z and y tie at 10 and keep their input order, and the infinite and
    // NaN times count as undated and sort by id with a. Were NaN compared as a time, the sort
    // would have no consistent order.
    const std::vector<SimilarityPhoto> photos{
        photo("d", kInf), photo("b", kNaN),  photo("z", 10), photo("a", std::nullopt),
        photo("y", 10),   photo("c", -kInf), photo("x", 5)};
    EXPECT_EQ(similar_photo_groups(photos, threshold()), (Groups{{"x", "z", "y", "a", "b", "c", "d"}}));
}

// A signature of the wrong length counts as no appearance. It pairs with a photo that has none,
// but not with one that has a full signature, even though both here are filled with zeros.
TEST(SimilarPhotoGroups, AppearanceThatIsNot192BytesPairsOnlyWithPhotosWithout) {
    SimilarityPhoto short_sig = photo("a", 0);
    short_sig.appearance = flat_appearance(0, 100);
    SimilarityPhoto full = photo("b", 1);
    full.appearance = flat_appearance(0);
    const std::vector<SimilarityPhoto> with_full{short_sig, full};
    EXPECT_TRUE(similar_photo_groups(with_full, threshold()).empty());
    const std::vector<SimilarityPhoto> with_none{short_sig, photo("c", 1)};
    EXPECT_EQ(similar_photo_groups(with_none, threshold()), (Groups{{"a", "c"}}));
}

TEST(SimilarPhotoGroups, UndatedPhotosFindOthersThroughColourAndProjectionCells) {
    // no time, no colour: projection cells only; far cells are never looked at
    const std::vector<SimilarityPhoto> cells{photo("a", std::nullopt, 0.5f), photo("b", std::nullopt, 1.2f),
                                             photo("c", std::nullopt, 2.6f), photo("d", std::nullopt, 2.9f)};
    EXPECT_EQ(similar_photo_groups(cells, threshold(1.0)), (Groups{{"a", "b"}, {"c", "d"}}));

    // with a colour bucket: only colour neighbours, even when the appearance
    // distance would allow the pair
    SimilarityThreshold loose = threshold();
    // Flat signatures can differ by at most 1.0, so the appearance limit refuses nothing here.
    // Dark and far are about 0.5 apart and would pass the pair test; they stay apart because the
    // search does not reach two colour levels away.
    loose.max_appearance_distance = 1.0;
    SimilarityPhoto dark = photo("dark", std::nullopt);
    dark.appearance = flat_appearance(0);
    SimilarityPhoto near = photo("near", std::nullopt);
    near.appearance = flat_appearance(64);  // levels (1, 1, 1)
    SimilarityPhoto far = photo("far", std::nullopt);
    far.appearance = flat_appearance(128);  // levels (2, 2, 2)
    const std::vector<SimilarityPhoto> near_pair{dark, near};
    EXPECT_EQ(similar_photo_groups(near_pair, loose), (Groups{{"dark", "near"}}));
    const std::vector<SimilarityPhoto> far_pair{dark, far};
    EXPECT_TRUE(similar_photo_groups(far_pair, loose).empty());
}

// A photo that matches `first` (dated at 0) only, then `fillers` dated photos
// that match nothing, spread over two colour buckets so that no key holds more
// than 128, then the photo to group.
std::vector<SimilarityPhoto> crowded(int fillers) {
    std::vector<SimilarityPhoto> photos{photo("first", 0)};
    for (int i = 0; i < fillers; ++i) {
        // The fillers sit 100 from the first photo and at least 10 from each other, far beyond the
        // default limit of 1. They take up candidate places without forming groups.
        SimilarityPhoto f = photo("filler" + std::to_string(i), 0, 100, static_cast<float>(i) * 10);
        f.appearance = flat_appearance(i % 2 ? 255 : 0);
        photos.push_back(std::move(f));
    }
    photos.push_back(photo("last", 0));
    return photos;
}

TEST(SimilarPhotoGroups, OnlyThe128LatestCandidatesAreTested) {
    // The last photo has the first one and 127 fillers before it, exactly 128 candidates. One more
    // filler pushes the first photo out, and the match is lost.
    EXPECT_EQ(similar_photo_groups(crowded(127), threshold()), (Groups{{"first", "last"}}));
    GroupingTrace trace;
    EXPECT_TRUE(similar_photo_groups(crowded(128), threshold(), trace).empty());
    // Of the 130 photos the first has nothing before it, and the other 129 may test at most 128
    // candidates.
    EXPECT_LE(trace.pair_tests, 129u * 128u);
}

TEST(SimilarPhotoGroups, EachKeyKeepsOnlyIts128LatestPositions) {
    // Undated photos without colour share one projection cell; the fillers'
    // later elements keep them apart in the pair test.
    const auto undated = [](std::string id, float tail) {
        VisionEvidence<FeaturePrint> print{"apple_vision", 1, EvidenceStatus::available,
                                           photo_fixtures::print32({0, 0, 0, 0, 0, 0, 0, 0, tail}), std::nullopt};
        return SimilarityPhoto{std::move(id), std::nullopt, std::move(print), std::nullopt};
    };
    const auto run = [&](int fillers) {
        std::vector<SimilarityPhoto> photos{undated("a", 0), undated("c", 0)};
        // Undated photos sort by id, so the fillers land between a and c although they are added
        // last. Starting at 1000 keeps the ids equally long, so text order follows the number. The
        // tails are 10 apart and at least 100 from that of a and c.
        for (int i = 0; i < fillers; ++i) photos.push_back(undated("b" + std::to_string(1000 + i), 100.0f + i * 10));
        return similar_photo_groups(photos, threshold());
    };
    // When c looks up the cell, it holds a and 127 fillers, which just fits. With 128 fillers a is
    // the oldest of 129 positions and is dropped.
    EXPECT_EQ(run(127), (Groups{{"a", "c"}}));
    EXPECT_TRUE(run(128).empty());
}

TEST(SimilarPhotoGroups, ASecondMatchLinksTheFirstRootUnderTheSecondAndGroupsFollowFinalRoots) {
    // positions = times; features on a line, within 6 of each other only as
    // listed: A {0, 4}, B {2, 3}, Y {1, 6}; photo 5 matches 4 first (A, root
    // 0), then 3 (B, root 2), so root 0 goes under root 2.
    const std::vector<SimilarityPhoto> photos{photo("p0", 0, 0),  photo("p1", 1, 100), photo("p2", 2, 10),
                                              photo("p3", 3, 10), photo("p4", 4, 0),   photo("p5", 5, 5),
                                              photo("p6", 6, 100)};
    GroupingTrace trace;
    // Groups are listed by the position of their root. The merged group has root 2 and so follows
    // p1 and p6 with root 1; had root 0 stayed on top, the merged group would come first.
    EXPECT_EQ(similar_photo_groups(photos, threshold(6.0), trace),
              (Groups{{"p1", "p6"}, {"p0", "p2", "p3", "p4", "p5"}}));
    EXPECT_EQ(trace.longest_chain, 2u);  // p5 -> p0 -> p2: links are never shortened
}

TEST(SimilarPhotoGroups, PairTestRejectsDifferentEnvelopeRevisionsAndDistantAppearance) {
    SimilarityPhoto a = photo("a", 0);
    SimilarityPhoto b = photo("b", 1);
    // The print inside keeps revision 1, so the photo is still eligible and the refusal comes from
    // comparing the envelopes, where 1 against none is a mismatch.
    b.feature.revision = std::nullopt;
    const std::vector<SimilarityPhoto> revisions{a, b};
    EXPECT_TRUE(similar_photo_groups(revisions, threshold()).empty());

    a.appearance = flat_appearance(0);
    b = photo("b", 1);
    b.appearance = flat_appearance(60);  // same bucket, distance 60/255 > 0.15
    const std::vector<SimilarityPhoto> appearance{a, b};
    EXPECT_TRUE(similar_photo_groups(appearance, threshold()).empty());
    // A distance of 20 / 255, about 0.08, is within the limit, so the earlier refusal came from
    // the appearance distance and not from the search.
    b.appearance = flat_appearance(20);
    const std::vector<SimilarityPhoto> close{a, b};
    EXPECT_EQ(similar_photo_groups(close, threshold()), (Groups{{"a", "b"}}));
}

}  // namespace
}  // namespace ov_core::photo
