#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>

#include "ov_ffi/utility_gate.hpp"

namespace {

using namespace ov_ffi::photo_jobs::utility_gate;
using nlohmann::json;

json parse(std::string_view text) {
    auto v = ov_json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json();
}

// An evaluation report that meets every condition of the gate.
json passing_report() {
    return {
        {"datasetVersion", "consented-2026-10"},
        {"provider", "apple_vision"},
        {"visionRevision", 2},
        {"thresholdVersion", "utility-review-v1"},
        {"syntheticTestOnly", false},
        {"calibrationCount", 50},
        {"evaluationCount", 100},
        {"truePositives", 19},
        {"falsePositives", 1},
        {"falseNegatives", 2},
        {"trueNegatives", 78},
        {"utilityPrecision", 19.0 / 20.0},
        {"utilityRecall", 19.0 / 21.0},
        {"targetUtilityPrecision", 0.95},
        {"similarityGroups", 10},
        {"falseSimilarityGroups", 1},
        {"falseSimilarityRate", 0.1},
        {"rankedGroups", 8},
        {"rankingErrors", 2},
        {"rankingErrorRate", 0.25},
        {"utilityGatePassed", true},
        {"accepted", true},
        {"acceptanceReasons", json::array()},
    };
}

template <class T>
std::string refusal(const json& value) {
    auto got = T::deserialize(value);
    EXPECT_FALSE(got.has_value()) << value.dump();
    return got ? std::string() : got.error();
}

#define EXPECT_HAS(haystack, needle) EXPECT_NE((haystack).find(needle), std::string::npos) << (haystack)

TEST(UtilityGateReaders, ReadObjectsAndArraysOfTheFields) {
    const auto reviewer = Reviewer::deserialize(parse(R"({"reviewed":true,"name":"a","acceptedAt":"b"})"));
    ASSERT_TRUE(reviewer.has_value()) << reviewer.error();
    EXPECT_EQ(*reviewer, (Reviewer{"a", "b", true}));
    const auto as_array = Reviewer::deserialize(parse(R"(["a", "b", true])"));
    ASSERT_TRUE(as_array.has_value()) << as_array.error();
    EXPECT_EQ(*as_array, *reviewer);
    EXPECT_HAS(refusal<Reviewer>(parse(R"(["a", "b", true, 1])")),
               "invalid length 4, expected struct Reviewer with 3 elements");
    EXPECT_HAS(refusal<Reviewer>(parse(R"(["a", "b"])")), "invalid length 2");

    const auto bindings = Bindings::deserialize(parse(
        R"({"provider":"apple_vision","visionRevision":2,"utilityApiRevision":1,"preprocessingVersion":4294967295,)"
        R"("thresholdVersion":"utility-review-v1"})"));
    ASSERT_TRUE(bindings.has_value()) << bindings.error();
    EXPECT_EQ(*bindings, (Bindings{"apple_vision", 2, 1, 4294967295u, "utility-review-v1"}));

    const auto report = Report::deserialize(passing_report());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->true_negatives, 78u);
    EXPECT_EQ(report->utility_recall, 19.0 / 21.0);
    EXPECT_TRUE(report->acceptance_reasons.empty());
    json fields = json::array();
    for (const char* key :
         {"datasetVersion", "provider", "visionRevision", "thresholdVersion", "syntheticTestOnly", "calibrationCount",
          "evaluationCount", "truePositives", "falsePositives", "falseNegatives", "trueNegatives",
          "utilityPrecision", "utilityRecall", "targetUtilityPrecision", "similarityGroups",
          "falseSimilarityGroups", "falseSimilarityRate", "rankedGroups", "rankingErrors", "rankingErrorRate",
          "utilityGatePassed", "accepted", "acceptanceReasons"})
        fields.push_back(passing_report().at(key));
    ASSERT_EQ(fields.size(), 23u);
    const auto report_array = Report::deserialize(fields);
    ASSERT_TRUE(report_array.has_value()) << report_array.error();
    EXPECT_EQ(*report_array, *report);
    // Reals take integers.
    json whole = passing_report();
    whole["utilityPrecision"] = 1;
    EXPECT_TRUE(Report::deserialize(whole).has_value());
}

TEST(UtilityGateReaders, RefuseWhatIsNotExactlyTheRecord) {
    EXPECT_HAS(refusal<Reviewer>(json()), "invalid type: null, expected struct Reviewer");
    EXPECT_HAS(refusal<Bindings>(json()), "invalid type: null, expected struct Bindings");
    EXPECT_HAS(refusal<Report>(json()), "invalid type: null, expected struct Report");
    EXPECT_HAS(refusal<Reviewer>(parse(R"("a")")), "expected struct Reviewer");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"name":"a","acceptedAt":"b","reviewed":true,"note":"x"})")),
               "unknown field `note`, expected one of `name`, `acceptedAt`, `reviewed` in struct Reviewer");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"name":null,"acceptedAt":"b","reviewed":true})")),
               "invalid type: null, expected a string");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"name":"a","acceptedAt":"b","reviewed":1})")), "expected a boolean");

    struct Case {
        const char* key;
        json value;
        const char* needle;
    };
    const std::vector<Case> report_cases = {
        {"visionRevision", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"visionRevision", -1, "invalid value: integer `-1`, expected u32"},
        {"evaluationCount", 1.5, "invalid type: floating point `1.5`, expected u64"},
        {"truePositives", 19.0, "invalid type: floating point"},
        {"truePositives", json(), "invalid type: null"},
        {"utilityPrecision", json(), "invalid type: null"},
        {"utilityPrecision", "0.95", "expected f64"},
        {"acceptanceReasons", json(), "invalid type: null"},
        {"acceptanceReasons", json::array({"fine", 3}), "expected a string"},
        {"accepted", json(), "invalid type: null"},
    };
    for (const Case& c : report_cases) {
        json r = passing_report();
        r[c.key] = c.value;
        EXPECT_HAS(refusal<Report>(r), c.needle);
    }
    json big = passing_report();
    big["calibrationCount"] = 18446744073709551615u;  // the largest u64 reads
    EXPECT_TRUE(Report::deserialize(big).has_value());
}

TEST(UtilityGateReaders, ReportTheFirstBadKeyInByteOrderThenTheFirstMissingInTableOrder) {
    // Keys are visited in byte order, whatever order the text gave them in.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":"x","name":5,"acceptedAt":7})")), "integer `7`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":"x","name":5})")), "integer `5`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"zz":1,"name":5,"acceptedAt":"b","reviewed":true})")), "integer `5`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"name":5,"Note":1,"acceptedAt":"b","reviewed":true})")),
               "unknown field `Note`");
    // A bad key comes before any missing one.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"note":1})")), "unknown field `note`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({})")), "missing field `name`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":true,"acceptedAt":"b"})")), "missing field `name`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":true,"name":"a"})")), "missing field `acceptedAt`");

    json r = passing_report();
    r.erase("accepted");
    r.erase("provider");
    r.erase("trueNegatives");
    EXPECT_HAS(refusal<Report>(r), "missing field `provider`");
    r = passing_report();
    r.erase("acceptanceReasons");
    EXPECT_HAS(refusal<Report>(r), "missing field `acceptanceReasons`");
    r = passing_report();
    r["zzz"] = 1;
    r["accepted"] = "yes";  // "accepted" sorts before "zzz"
    EXPECT_HAS(refusal<Report>(r), "expected a boolean");
}

}  // namespace
