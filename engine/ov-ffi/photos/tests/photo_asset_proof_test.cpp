/*
 * Checks the reading of photo asset proofs from JSON into a map keyed by asset id. A proof may
 * come as an object with named members or as an array in fixed order, and both forms must give
 * equal values. Anything incomplete, wrongly typed or not a map must be refused with a telling
 * text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_ffi/photo_asset_proof.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using ov_core::safety::PhotoAssetProof;

TEST(PhotoAssetProofs, ObjectsAndArraysOfTheFiveMembers) {
    // The array form depends on position: id, signature, accessible, favorite, manualKeep. The
    // object form tolerates the unknown member "extra".
    const json current = {
        {"b",
         {{"id", "b"},
          {"signature", "s2"},
          {"accessible", true},
          {"favorite", false},
          {"manualKeep", true},
          {"extra", 1}}},
        {"a", json::array({"a", "s1", false, true, false})},
    };
    auto proofs = read_photo_asset_proofs(current);
    ASSERT_TRUE(proofs.has_value()) << proofs.error();
    ASSERT_EQ(proofs->size(), 2u);
    EXPECT_EQ(proofs->begin()->first, "a");  // ordered by asset id
    EXPECT_EQ(proofs->at("a"), (PhotoAssetProof{"a", "s1", false, true, false}));
    EXPECT_EQ(proofs->at("b"), (PhotoAssetProof{"b", "s2", true, false, true}));
}

TEST(PhotoAssetProofs, RefusesWhatIsNotAWholeProof) {
    const json whole = {
        {"id", "a"}, {"signature", "s"}, {"accessible", true}, {"favorite", false}, {"manualKeep", false}};
    json no_keep = whole;
    no_keep.erase("manualKeep");
    json wrong_type = whole;
    // Text is not turned into a boolean, so "yes" must fail.
    wrong_type["favorite"] = "yes";
    struct Case {
        const char* name;
        json current;
        std::string text;  // part of the refusal
    };
    const Case cases[] = {
        {"no manualKeep", {{"a", no_keep}}, "missing field `manualKeep`"},
        {"a member of the wrong type", {{"a", wrong_type}}, "expected a boolean"},
        {"an array of four", {{"a", json::array({"a", "s", true, false})}}, "invalid length 4"},
        {"not a map", json::array({whole}), "expected a map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proofs = read_photo_asset_proofs(c.current);
        // Has to stop the test here, since error() may only be read when there is no value.
        ASSERT_FALSE(proofs.has_value());
        EXPECT_NE(proofs.error().find(c.text), std::string::npos) << proofs.error();
    }
}

}  // namespace
}  // namespace ov_ffi::runtime
