/*
 * Checks what staging a photo record leaves in the store: quality marks, utility marks, similarity
 * evidence and member counts. Most tests stage through put_with_gate, which takes the gate
 * decision as an argument, so an open gate can be tried although the built-in decision is closed.
 * The fixture's helpers then read the result back from the store. Further tests call evidence and
 * scalar_revision directly, and the last one holds the source and its compact review to their size
 * budgets.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>
#include <ov_store/error.hpp>
#include <ov_store/photo.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"
#include "ov_ffi/utility_gate.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace {

using nlohmann::json;
using ov_store::PhotoGroupKind;
namespace pj = ov_ffi::photo_jobs;
namespace ug = ov_ffi::photo_jobs::utility_gate;
using photo_support::envelope;
using photo_support::print_value;

class PhotoStaging : public ::testing::Test {
protected:
    // The default gate is an empty Decision, that is a closed gate; tests of utility marks pass an
    // open one.
    void stage(const std::string& asset, const json& source, const ug::Decision& gate = std::nullopt) {
        auto r = pj::testing::put_with_gate(store, "p1", asset, source, gate);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::int64_t quality_count() {
        auto p = store.photo_review_preview("p1", PhotoGroupKind::Quality, "quality");
        EXPECT_TRUE(p.has_value());
        // -1 matches neither 0 nor 1, so a failed read cannot pass for a real count.
        return p ? p->count : -1;
    }
    bool utility_marked(const std::string& asset) {
        // One page of 1000 from the start of the group holds all members these tests stage, so no
        // paging is needed.
        auto page = store.photo_group_members("p1", PhotoGroupKind::Utility, "utility", "", 1000);
        EXPECT_TRUE(page.has_value());
        for (const auto& m : *page)
            if (m.asset == asset) return true;
        return false;
    }
    bool similarity_staged(const std::string& asset) {
        // Only photos staged with similarity evidence show up in this order, which is how the test
        // tells that a video has none.
        auto page = store.photo_order_page("p1", std::nullopt, 1000);
        EXPECT_TRUE(page.has_value());
        return std::find(page->begin(), page->end(), asset) != page->end();
    }
    json review(const std::string& asset) {
        auto page = store.photo_group_members("p1", PhotoGroupKind::Utility, "utility", "", 1000);
        for (const auto& m : *page)
            if (m.asset == asset) return m.review;
        // An asset that is not in the group gives a JSON null.
        return nullptr;
    }

    ov_store::Store store = photo_support::running_store();
};

// An open gate and a source that meets every one of its bindings.
ug::Decision open_gate() {
    ug::Open open;
    // In order: provider, vision revision 2, utility API revision 3, preprocessing version 1 and
    // threshold version. The two revisions differ, so a mix-up between them would show.
    open.bindings = {"apple_vision", 2, 3, 1, "utility-v1"};
    open.calibration = {.provider = "apple_vision",
                        .threshold_version = "utility-v1",
                        .evaluation_count = 100,
                        .true_positives = 99,
                        .false_positives = 1,
                        .false_negatives = 0,
                        .utility_api_revision = 3,
                        .record_accepted = true,
                        .gate_passed = true};
    return open;
}

json utility_source() {
    // The isUtility envelope carries revision 3 for the utility API, while the feature print
    // carries revision 2 both on its envelope and inside its value.
    return {{"mediaType", 1},
            {"signals",
             {{"preprocessingVersion", 1},
              {"isUtility", envelope("apple_vision", true, 3)},
              {"featurePrint", envelope("apple_vision", print_value({0.5f, 1.0f}, 2), 2)}}}};
}

TEST_F(PhotoStaging, VideoStagesWithoutFlagsOrEvidence) {
    // Everything else in this record would earn marks: a blink, a utility signal and a valid
    // print. Only the media type holds them back, and staging still succeeds.
    json video = utility_source();
    video["mediaType"] = 2;
    video["quality"] = {{"likelyBlink", true}};
    stage("v", video, open_gate());
    EXPECT_EQ(quality_count(), 0);
    EXPECT_FALSE(utility_marked("v"));
    EXPECT_FALSE(similarity_staged("v"));
    EXPECT_FALSE(pj::evidence("v", video).has_value());

    // Only the integer 2 means video; the real 2.0 and the text "2" leave the photo path in force.
    for (const json& media : {json(2.0), json("2")}) {
        json photo = video;
        photo["mediaType"] = media;
        EXPECT_TRUE(pj::evidence("x", photo).has_value()) << media;
    }
}

TEST_F(PhotoStaging, QualityFlagFollowsTheStrictBounds) {
    // This exposure is flagged on its own, but not when a subjectExposure with normal values is
    // given beside it.
    const json dark = {{"mean", 0.01}, {"darkFraction", 0.9}, {"brightFraction", 0.0}};
    struct Case {
        json quality;
        bool flagged;
    };
    // A brightFraction of 0.8 passes and 0.8000001 is flagged, so the comparison is strict. A
    // blink that is not a boolean, or a null quality, adds no flag and does not stop staging.
    const Case cases[] = {
        {{{"likelyBlink", true}}, true},
        {{{"likelyBlink", false}}, false},
        {json::object(), false},
        {{{"exposure", {{"mean", 0.5}, {"darkFraction", 0.0}, {"brightFraction", 0.8}}}}, false},
        {{{"exposure", {{"mean", 0.5}, {"darkFraction", 0.0}, {"brightFraction", 0.8000001}}}}, true},
        {{{"faceQuality", 0.3}, {"subjectSharpness", 0.006}}, false},
        {{{"exposure", dark}}, true},
        {{{"exposure", dark}, {"subjectExposure", {{"mean", 0.5}, {"darkFraction", 0.1}, {"brightFraction", 0.1}}}},
         false},
        {{{"likelyBlink", "yes"}}, false},
        {nullptr, false},
    };
    // Every case stages the same asset again, so an unflagged record also has to remove the mark
    // left by a flagged one before it.
    for (const Case& c : cases) {
        json source = photo_support::photo_record();
        source["quality"] = c.quality;
        stage("a", source);
        EXPECT_EQ(quality_count(), c.flagged ? 1 : 0) << c.quality;
    }
}

TEST_F(PhotoStaging, ClosedGateUnmarksAndOpenGateNeedsEveryBinding) {
    ASSERT_FALSE(ug::decision().has_value());  // the built-in record keeps the gate closed
    stage("u", utility_source(), open_gate());
    ASSERT_TRUE(utility_marked("u"));
    const json r = review("u");
    EXPECT_EQ(r["utilityReviewEnabled"], true);
    // The review carries the utility signal unchanged, as the evidence for its mark.
    EXPECT_EQ(r["utilityEvidence"], utility_source()["signals"]["isUtility"]);

    // put uses the built-in decision, which is closed. Staging the asset again therefore takes
    // away the mark it got through the open gate.
    ASSERT_TRUE(pj::put(store, "p1", "u", utility_source()).has_value());
    EXPECT_FALSE(utility_marked("u"));

    using Edit = void (*)(json&);
    // Each edit breaks one condition. The elementCount of 3 contradicts a print with two values,
    // and "1.0" is not a decimal integer text, so it does not count as version 1.
    const Edit edits[] = {
        [](json& s) { s["signals"]["isUtility"]["provider"] = "other"; },
        [](json& s) { s["signals"]["isUtility"]["revision"] = 4; },
        [](json& s) { s["signals"]["isUtility"].erase("revision"); },
        [](json& s) { s["signals"]["isUtility"]["value"] = false; },
        [](json& s) { s["signals"]["featurePrint"]["provider"] = "other"; },
        [](json& s) { s["signals"]["featurePrint"]["revision"] = 1; },
        [](json& s) { s["signals"]["featurePrint"]["value"]["revision"] = 1; },
        [](json& s) { s["signals"]["featurePrint"]["status"] = "unavailable"; },
        [](json& s) { s["signals"]["featurePrint"]["value"]["elementCount"] = 3; },
        [](json& s) { s["signals"]["preprocessingVersion"] = 2; },
        [](json& s) { s["signals"]["preprocessingVersion"] = "1.0"; },
        [](json& s) { s["signals"].erase("isUtility"); },
        [](json& s) { s["mediaType"] = 2; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        // Starting from a fresh source keeps the edits from adding up, so each one has to keep the
        // mark away by itself.
        json source = utility_source();
        edits[i](source);
        stage("u", source, open_gate());
        EXPECT_FALSE(utility_marked("u")) << "edit " << i;
    }
}

TEST(ScalarRevision, NumbersAndDecimalTexts) {
    // Accepted are integers and digit texts, with an optional plus and leading zeros, up to
    // 4294967295. The value 1 appears both signed and unsigned, because the JSON library stores
    // these as different types. One past the limit is refused instead of being cut down to 0.
    const std::pair<json, std::optional<std::uint32_t>> cases[] = {
        {"1", 1},
        {"+1", 1},
        {"01", 1},
        {1, 1},
        {json(1u), 1},
        {"4294967295", 4294967295u},
        {" 1", {}},
        {"1.0", {}},
        {1.0, {}},
        {"-1", {}},
        {-1, {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"4294967296", {}},
        {json(std::uint64_t{1} << 32), {}},
        {nullptr, {}},
        {true, {}},
        {json::array({1}), {}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(ug::scalar_revision(value), expected) << value;
}

TEST(PhotoEvidence, ProviderLengthBounds) {
    // Both ends of the range 1 to 1024 are tested, each with its neighbour outside.
    for (const std::size_t length : {0u, 1u, 1024u, 1025u}) {
        const json source = photo_support::photo_record(std::string(length, 'p'));
        EXPECT_EQ(pj::evidence("a", source).has_value(), length >= 1 && length <= 1024) << length;
    }
    json source = photo_support::photo_record();
    source["creationTime"] = 12;
    source["appearance"] = {1, 2, 3};
    const auto photo = pj::evidence("a", source);
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->asset_id, "a");
    EXPECT_EQ(photo->capture_time, 12.0);
    EXPECT_EQ(photo->appearance, (std::vector<std::uint8_t>{1, 2, 3}));
    // A bad appearance or a capture time given as text drops only that field; the photo still
    // counts as evidence.
    source["appearance"] = {1, 2, 300};
    source["creationTime"] = "12";
    EXPECT_EQ(pj::evidence("a", source)->appearance, std::nullopt);
    EXPECT_EQ(pj::evidence("a", source)->capture_time, std::nullopt);
}

// Pads `key` so that `measure(record)` is exactly `size` bytes of canonical text.
template <class F>
json sized(json record, const char* key, std::size_t size, F measure) {
    // Measuring with an empty string first counts the key, quotes and comma already. Each 'x' then
    // adds one byte, since it needs no escaping. The size must not be below this base, as the
    // subtraction is unsigned.
    record[key] = "";
    const std::size_t base = measure(record);
    record[key] = std::string(size - base, 'x');
    EXPECT_EQ(measure(record), size);
    return record;
}

TEST_F(PhotoStaging, BudgetsOfSourceAndReviewAtTheirBounds) {
    const auto text_size = [](const json& v) { return ov_json::dump(v)->size(); };
    // Measures the compact review instead of the source, so the padded key has to be one that
    // compact carries over. assetIdentifier is; padding is not, or the 1 MiB source would break
    // the review budget.
    const auto review_size = [&](const json& v) { return text_size(pj::compact("a", v)); };
    const json base = photo_support::photo_record();

    const json source_fits = sized(base, "padding", 1'048'576, text_size);
    stage("a", source_fits);
    const json review_fits = sized(base, "assetIdentifier", 65'536, review_size);
    stage("b", review_fits);
    // Both records sit exactly on their limit, 1024 x 1024 bytes for the source and 64 x 1024 for
    // the review, and both are stored.
    EXPECT_EQ(*store.photo_member_count("p1"), 2);

    // One byte more is refused. The second source is far below the source limit, so it is the
    // review budget that stops it.
    const std::pair<json, std::string> over[] = {
        {sized(base, "padding", 1'048'577, text_size), "Photo evidence exceeds per-asset staging budget"},
        {sized(base, "assetIdentifier", 65'537, review_size), "Photo review proof exceeds per-member transport budget"},
    };
    for (const auto& [source, text] : over) {
        auto r = pj::testing::put_with_gate(store, "p1", "c", source, open_gate());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ov_store::StoreError::invalid(text).display());
    }
    // The refused asset "c" has not been added as a member.
    EXPECT_EQ(*store.photo_member_count("p1"), 2);
}

}  // namespace
