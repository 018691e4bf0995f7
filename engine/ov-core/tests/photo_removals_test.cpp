/*
 * Checks which members of a photo group are suggested for removal, and how a member is read from
 * JSON. The tables give members, ids kept by hand and the expected ids, and run them through
 * suggested_photo_removals with the varied mode off or on. Together they fix the ranking: higher
 * finite scores first, missing and non-finite scores last, ties in input order. The top member
 * holds one place, and from six members on the varied mode may hold a second. Favourites, kept ids
 * and empty ids are not suggested.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_core/photo_removals.hpp"
#include "photo_fixtures.hpp"

namespace {

using namespace ov_core::photo;
using Ids = std::set<std::string>;

constexpr double kRemovalNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRemovalInf = std::numeric_limits<double>::infinity();

// Takes the favourite flag last so that most cases can leave it out, whereas PhotoMember itself
// has it right after the id.
PhotoMember m(std::string id, std::optional<double> score = std::nullopt,
              std::optional<double> diversity = std::nullopt, bool favorite = false) {
    return {std::move(id), favorite, score, diversity};
}
PhotoMember fav(std::string id, std::optional<double> score = std::nullopt,
                std::optional<double> diversity = std::nullopt) {
    return m(std::move(id), score, diversity, true);
}

// Both id lists are sets, so the order in which a case writes its expected ids does not matter.
struct Case {
    const char* name;
    std::vector<PhotoMember> members;
    Ids keeps;
    Ids suggested;
};

// The top member uses up the single place even if it is a favourite or kept by hand, so the others
// gain no protection from that. Protection goes by id: when x ranks first at 0.9, a second x at
// 0.1 is spared too, and only y is suggested.
TEST(SuggestedPhotoRemovals, KeepsTheTopRankedMember) {
    const std::vector<Case> cases = {
        {"empty group", {}, {"a"}, {}},
        {"one member", {m("a", 0.1)}, {}, {}},
        {"lower score suggested", {m("a", 0.9), m("b", 0.4)}, {}, {"b"}},
        {"either order", {m("b", 0.4), m("a", 0.9)}, {}, {"b"}},
        {"all favourites", {fav("a", 0.1), fav("b", 0.9), fav("c")}, {}, {}},
        {"equal scores: the first stays", {m("a", 0.5), m("b", 0.5), m("c", 0.5)}, {}, {"b", "c"}},
        {"no scores: the first stays", {m("a"), m("b"), m("c")}, {}, {"b", "c"}},
        {"NaN and infinities rank last",
         {m("a", kRemovalNaN), m("b", kRemovalInf), m("c", -kRemovalInf), m("d", 0.01), m("e")},
         {},
         {"a", "b", "c", "e"}},
        {"+0 ranks before -0", {m("a", -0.0), m("b", 0.0)}, {}, {"a"}},
        {"negative scores", {m("a", -0.5), m("b", -0.1)}, {}, {"a"}},
        {"favourite top still takes the place", {fav("a", 0.9), m("b", 0.5), m("c", 0.4)}, {}, {"b", "c"}},
        {"kept top still takes the place", {m("a", 0.9), m("b", 0.5), m("c", 0.4)}, {"a"}, {"b", "c"}},
        {"manual keeps protect", {m("a", 0.9), m("b", 0.5), m("c", 0.4)}, {"c"}, {"b"}},
        {"a keep naming no member", {m("a", 0.9), m("b", 0.5)}, {"zz"}, {"b"}},
        {"repeated kept id protects both", {m("x", 0.9), m("y", 0.5), m("x", 0.1)}, {}, {"y"}},
        {"repeated id suggested once", {m("x", 0.9), m("y", 0.5), m("y", 0.1)}, {}, {"y"}},
        {"empty id never suggested", {m("a", 0.9), m("", 0.5)}, {}, {}},
        {"empty id may be the keeper", {m("", 0.9), m("a", 0.5)}, {}, {"a"}},
        {"byte order",
         {m("top", 1.0), m("b"), m("a"), m("c"), m("B"), m("\xC3\xA9"), m("ab")},
         {},
         {"B", "a", "ab", "b", "c", "\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggested_photo_removals(c.members, c.keeps, false), c.suggested) << c.name;
        // Below six members the varied mode must give the same answer. The seven of the byte order
        // case are left out, since there it would keep one more.
        if (c.members.size() < 6) {
            EXPECT_EQ(suggested_photo_removals(c.members, c.keeps, true), c.suggested) << c.name;
        }
    }
}

// The second keeper is the member with the largest diversity above zero among those scoring at
// least 0.65 of the top. If no member qualifies, it is the next in rank that is not kept by hand.
// With a top of 1.0, a score of 0.65 qualifies and 0.6 does not, however different it is.
TEST(SuggestedPhotoRemovals, VariedModeKeepsOneDifferentMember) {
    // Compare the favourite and the manual keep, both on b. The favourite b is itself the varied
    // keeper, so c is suggested; a b kept by hand is passed over, so c becomes the varied keeper
    // and only d, e and f remain.
    const std::vector<Case> cases = {
        // 0.6 has the largest diversity but is below 0.65 of the top; of the
        // qualifying 0.9, 0.8 and 0.7 the most different is kept.
        {"six members at 0.65 of the top",
         {m("s10", 1.0, 0.1), m("s09", 0.9, 0.2), m("s08", 0.8, 0.3), m("s07", 0.7, 0.1), m("s06", 0.6, 0.9),
          m("s05", 0.5, 0.05)},
         {},
         {"s05", "s06", "s07", "s09"}},
        {"exactly 0.65 of the top qualifies",
         {m("a", 1.0), m("b", 0.9, 0.1), m("c", 0.65, 0.5), m("d", 0.6, 0.9), m("e"), m("f")},
         {},
         {"b", "d", "e", "f"}},
        {"no scores: the second in input order",
         {m("a"), m("b"), m("c"), m("d"), m("e"), m("f")},
         {},
         {"c", "d", "e", "f"}},
        {"no diversity above zero: the second ranked",
         {m("a", 0.1, 0.0), m("b", 0.9, -1.0), m("c", 0.5, kRemovalInf), m("d", 0.3, kRemovalNaN), m("e", 0.2), m("f", 0.7, 0.0)},
         {},
         {"a", "c", "d", "e"}},
        {"negative top score: the second ranked",
         {m("a", -0.5, 0.9), m("b", -0.1, 0.9), m("c", -0.3, 0.8), m("d", -0.9, 0.9), m("e", -0.2, 0.1),
          m("f", -0.4, 0.5)},
         {},
         {"a", "c", "d", "f"}},
        {"equal largest diversity keeps the lower ranked",
         {m("a", 1.0), m("b", 0.9, 0.4), m("c", 0.8, 0.4), m("d", 0.7, 0.2), m("e"), m("f")},
         {},
         {"b", "d", "e", "f"}},
        {"a favourite as the varied keeper",
         {m("a", 1.0), fav("b", 0.9, 0.5), m("c", 0.8, 0.3), m("d", 0.1), m("e", 0.1), m("f", 0.1)},
         {},
         {"c", "d", "e", "f"}},
        {"manual keeps are no candidates",
         {m("a", 1.0), m("b", 0.9, 0.5), m("c", 0.8, 0.3), m("d", 0.1), m("e", 0.1), m("f", 0.1)},
         {"b"},
         {"d", "e", "f"}},
        {"every member kept: no varied keeper",
         {m("a", 1.0), m("b", 0.9), m("c", 0.8), m("d", 0.1), m("e", 0.1), m("f", 0.1)},
         {"b", "c", "d", "e", "f"},
         {}},
        // An infinite score ranks last but is a score, and is above the threshold.
        {"infinite score may be the varied keeper",
         {m("a", 1.0), m("b", 0.9, 0.1), m("c", kRemovalInf, 0.5), m("d"), m("e"), m("f")},
         {},
         {"b", "d", "e", "f"}},
        {"NaN top score: nothing qualifies",
         {m("a", kRemovalNaN, 0.1), m("b", kRemovalNaN, 0.9), m("c", kRemovalNaN, 0.5), m("d"), m("e"), m("f")},
         {},
         {"c", "d", "e", "f"}},
    };
    for (const Case& c : cases) EXPECT_EQ(suggested_photo_removals(c.members, c.keeps, true), c.suggested) << c.name;

    // With five members the varied mode changes nothing.
    const std::vector<PhotoMember> five = {m("a", 1.0), m("b", 0.9, 0.1), m("c", 0.8, 0.5), m("d"), m("e")};
    // In a group of six, c with 0.8 and diversity 0.5 would be kept. Here it is suggested in both
    // modes.
    EXPECT_EQ(suggested_photo_removals(five, {}, true), suggested_photo_removals(five, {}, false));
    // Fixes the ids themselves, as two equal but wrong answers would pass the line above.
    EXPECT_EQ(suggested_photo_removals(five, {}, true), (Ids{"b", "c", "d", "e"}));
}

// Covers the keyed form, the form with defaults and the positional form, then the refusals with
// their messages.
TEST(PhotoMember, ReadsTheJsonForm) {
    using photo_fixtures::parse;
    // The whole number 1 reads as the score 1.0, null leaves diversity empty, and the unknown key
    // x is ignored.
    const auto full =
        PhotoMember::deserialize(parse(R"({"id":"a","isFavorite":true,"score":1,"diversity":null,"x":[]})"));
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(*full, (PhotoMember{"a", true, 1.0, std::nullopt}));
    // Only the id is required: a missing flag reads as false and missing numbers stay empty.
    const auto bare = PhotoMember::deserialize(parse(R"({"id":"b"})"));
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_EQ(*bare, (PhotoMember{"b", false, std::nullopt, std::nullopt}));
    // The array follows the order id, favourite, score, diversity.
    const auto array = PhotoMember::deserialize(parse(R"(["c", false, 0.5, 0.25])"));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, (PhotoMember{"c", false, 0.5, 0.25}));

    struct Refused {
        const char* text;
        const char* needle;
    };
    // favorite and isFavorite name the same field, so giving both counts as a duplicate. Null is
    // refused for the flag although it is accepted for diversity, and numbers are not read from
    // strings or booleans.
    for (const Refused& c : {
             Refused{R"({"id":"a","favorite":true,"isFavorite":true})", "duplicate field"},
             Refused{R"({"favorite":true})", "missing field `id`"},
             Refused{R"({"id":7})", "expected a string"},
             Refused{R"({"id":"a","favorite":1})", "expected a boolean"},
             Refused{R"({"id":"a","favorite":null})", "expected a boolean"},
             Refused{R"({"id":"a","score":"0.5"})", "expected f64"},
             Refused{R"({"id":"a","diversity":true})", "expected f64"},
             Refused{R"(null)", "expected struct PhotoMember"},
         }) {
        const auto got = PhotoMember::deserialize(parse(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        // Looks for a part of the message, so added context such as a position does not break the
        // test.
        EXPECT_NE(got.error().find(c.needle), std::string::npos) << c.text << ": " << got.error();
    }
}

}  // namespace
