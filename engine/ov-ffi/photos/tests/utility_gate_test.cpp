/*
 * Checks how a utility gate record is read and when it opens the gate. The text of a record is
 * read into a Reviewer, Bindings and a Report, and decide gives back an Open decision with
 * bindings and calibration, or an empty one when reading fails or a condition does not hold.
 * passing_report and passing_record supply a record that opens the gate, and most tests change one
 * detail of it. The last test covers decision(), which holds the process's single decision on the
 * built-in record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>

#include "ov_ffi/utility_gate.hpp"
#include "ov_ffi/utility_gate_testing.hpp"

namespace {

using namespace ov_ffi::photo_jobs::utility_gate;
using nlohmann::json;

json parse(std::string_view text) {
    auto v = ov_json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    // On a failed parse the caller gets a JSON null, after the failure has been reported with its
    // text.
    return v ? *v : json();
}

// An evaluation report that meets every condition of the gate.
json passing_report() {
    // The numbers depend on each other: 19 + 1 + 2 + 78 = 100 photos, precision 19/20, recall
    // 19/21, false similarity 1/10 and ranking errors 2/8. Whoever changes a count has to change
    // the total and the rates with it, or the gate closes for another reason than intended.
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

// A whole record that opens the gate: 19 of 20 marks right, the least precision allowed.
json passing_record() {
    // Provider, visionRevision and thresholdVersion appear both in the bindings and in the report
    // and have to agree. utilityApiRevision and preprocessingVersion stand only in the bindings.
    return {
        {"schemaVersion", 1},
        {"accepted", true},
        {"datasetKind", "consented_real_assets"},
        {"heldOutSceneSplit", true},
        {"heldOutSourceSplit", true},
        {"reviewer", {{"name", "R. Reviewer"}, {"acceptedAt", "2026-11-02T10:00:00Z"}, {"reviewed", true}}},
        {"bindings",
         {{"provider", "apple_vision"},
          {"visionRevision", 2},
          {"utilityApiRevision", 1},
          {"preprocessingVersion", 1},
          {"thresholdVersion", "utility-review-v1"}}},
        {"evaluationReport", passing_report()},
    };
}

// Returns the error text of a value that T must refuse. If T accepts it, the failure is recorded
// and the empty string returned holds none of the expected words either.
template <class T>
std::string refusal(const json& value) {
    auto got = T::deserialize(value);
    EXPECT_FALSE(got.has_value()) << value.dump();
    return got ? std::string() : got.error();
}

// Looks for a part of the message, so that a test pins only the words it is about; the whole
// message is printed on failure.
#define EXPECT_HAS(haystack, needle) EXPECT_NE((haystack).find(needle), std::string::npos) << (haystack)

TEST(UtilityGateReaders, ReadObjectsAndArraysOfTheFields) {
    // The keys are not in declaration order here, which is allowed for an object. The array form
    // below has no keys and relies on that order.
    const auto reviewer = Reviewer::deserialize(parse(R"({"reviewed":true,"name":"a","acceptedAt":"b"})"));
    ASSERT_TRUE(reviewer.has_value()) << reviewer.error();
    EXPECT_EQ(*reviewer, (Reviewer{"a", "b", true}));
    const auto as_array = Reviewer::deserialize(parse(R"(["a", "b", true])"));
    ASSERT_TRUE(as_array.has_value()) << as_array.error();
    EXPECT_EQ(*as_array, *reviewer);
    // An array has to have exactly as many elements as the struct has fields; one too many and one
    // too few are both refused.
    EXPECT_HAS(refusal<Reviewer>(parse(R"(["a", "b", true, 1])")),
               "invalid length 4, expected struct Reviewer with 3 elements");
    EXPECT_HAS(refusal<Reviewer>(parse(R"(["a", "b"])")), "invalid length 2");

    const auto bindings = Bindings::deserialize(parse(
        R"({"provider":"apple_vision","visionRevision":2,"utilityApiRevision":1,"preprocessingVersion":4294967295,)"
        R"("thresholdVersion":"utility-review-v1"})"));
    ASSERT_TRUE(bindings.has_value()) << bindings.error();
    // 4294967295 is the largest 32-bit value and is still accepted.
    EXPECT_EQ(*bindings, (Bindings{"apple_vision", 2, 1, 4294967295u, "utility-review-v1"}));

    const auto report = Report::deserialize(passing_report());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->true_negatives, 78u);
    EXPECT_EQ(report->utility_recall, 19.0 / 21.0);
    EXPECT_TRUE(report->acceptance_reasons.empty());
    // Collects the values in the order of the struct's fields, not in the sorted order of the JSON
    // object, because the array form is read by position.
    json fields = json::array();
    for (const char* key : {"datasetVersion",      "provider",
                            "visionRevision",      "thresholdVersion",
                            "syntheticTestOnly",   "calibrationCount",
                            "evaluationCount",     "truePositives",
                            "falsePositives",      "falseNegatives",
                            "trueNegatives",       "utilityPrecision",
                            "utilityRecall",       "targetUtilityPrecision",
                            "similarityGroups",    "falseSimilarityGroups",
                            "falseSimilarityRate", "rankedGroups",
                            "rankingErrors",       "rankingErrorRate",
                            "utilityGatePassed",   "accepted",
                            "acceptanceReasons"})
        fields.push_back(passing_report().at(key));
    // Guards the list of keys above: a key left out would otherwise show only as a length error
    // from the reader.
    ASSERT_EQ(fields.size(), 23u);
    const auto report_array = Report::deserialize(fields);
    ASSERT_TRUE(report_array.has_value()) << report_array.error();
    EXPECT_EQ(*report_array, *report);
    // Reals take integers.
    json whole = passing_report();
    // An integer is accepted where a real is expected. The reverse does not hold: counts refuse
    // even whole reals such as 19.0.
    whole["utilityPrecision"] = 1;
    EXPECT_TRUE(Report::deserialize(whole).has_value());
}

TEST(UtilityGateReaders, RefuseWhatIsNotExactlyTheRecord) {
    // A null is refused with the name of the struct, also where an object would have been read.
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
    // The cases go one past the range, below it, and into each wrong type. 4294967296 is one more
    // than 32 bits hold; null stands for no value, neither for a real nor for a list; and a single
    // wrong element refuses the whole list of reasons.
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
        // Each case starts from a good report, so the changed key is the only one that can be
        // refused.
        json r = passing_report();
        r[c.key] = c.value;
        EXPECT_HAS(refusal<Report>(r), c.needle);
    }
    json big = passing_report();
    big["calibrationCount"] = 18446744073709551615u;  // the largest u64 reads
    EXPECT_TRUE(Report::deserialize(big).has_value());
}

// Pins which error is reported when a record has several, so that messages stay the same from run
// to run. The JSON library keeps object keys sorted, which gives the byte order; missing fields
// are looked for only after all given keys have been accepted.
TEST(UtilityGateReaders, ReportTheFirstBadKeyInByteOrderThenTheFirstMissingInTableOrder) {
    // Keys are visited in byte order, whatever order the text gave them in.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":"x","name":5,"acceptedAt":7})")), "integer `7`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":"x","name":5})")), "integer `5`");
    // "zz" is unknown as well, but it sorts after "name", so the wrong type of the name is
    // reported first.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"zz":1,"name":5,"acceptedAt":"b","reviewed":true})")), "integer `5`");
    // Capital letters sort before small ones in byte order, so "Note" is met before "acceptedAt"
    // and "name".
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"name":5,"Note":1,"acceptedAt":"b","reviewed":true})")),
               "unknown field `Note`");
    // A bad key comes before any missing one.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"note":1})")), "unknown field `note`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({})")), "missing field `name`");
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":true,"acceptedAt":"b"})")), "missing field `name`");
    // The name is present, so the search goes on to the second field.
    EXPECT_HAS(refusal<Reviewer>(parse(R"({"reviewed":true,"name":"a"})")), "missing field `acceptedAt`");

    json r = passing_report();
    r.erase("accepted");
    r.erase("provider");
    r.erase("trueNegatives");
    // Three fields are missing. In byte order "accepted" would be named first; the provider is
    // named because it comes earliest among the struct's fields.
    EXPECT_HAS(refusal<Report>(r), "missing field `provider`");
    r = passing_report();
    r.erase("acceptanceReasons");
    // A missing list is an error and is not taken as an empty one.
    EXPECT_HAS(refusal<Report>(r), "missing field `acceptanceReasons`");
    r = passing_report();
    r["zzz"] = 1;
    r["accepted"] = "yes";  // "accepted" sorts before "zzz"
    EXPECT_HAS(refusal<Report>(r), "expected a boolean");
}

TEST(UtilityGate, BuiltInRecordKeepsTheGateClosed) {
    const std::string_view text = built_in_record();
    // Pins the exact length of the built-in text, so a change to the record, even in its white
    // space, has to be made here too.
    EXPECT_EQ(text.size(), 374u);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n"));
    EXPECT_TRUE(text.ends_with("  \"evaluationReport\": null\n}\n"));
    EXPECT_FALSE(decide(text).has_value());
    // It does not even read: null where a reviewer must be.
    const auto read = Record::read(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_HAS(read.error(), "invalid type: null, expected struct Reviewer");

    // With objects in place it reads, and its own flags still close the gate;
    // its bindings are ones that could open it.
    json filled = parse(text);
    // Only the two null parts are replaced. The record's own bindings stay, and they have to agree
    // with the report put in here for the last check to succeed.
    filled["reviewer"] = passing_record()["reviewer"];
    filled["evaluationReport"] = passing_report();
    EXPECT_TRUE(Record::read(filled.dump()).has_value());
    EXPECT_FALSE(decide(filled.dump()).has_value());
    // These four fields are all that still kept the gate closed; once they are changed the same
    // text opens it.
    filled["accepted"] = true;
    filled["datasetKind"] = "consented_real_assets";
    filled["heldOutSceneSplit"] = filled["heldOutSourceSplit"] = true;
    EXPECT_TRUE(decide(filled.dump()).has_value());
}

TEST(UtilityGate, OpensWithTheRecordsBindingsAndCalibration) {
    const Decision open = decide(passing_record().dump(2));
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->bindings, (Bindings{"apple_vision", 2, 1, 1, "utility-review-v1"}));
    // The counts come from the report in the order evaluation count, true positives, false
    // positives, false negatives. The 1 after them is the utility API revision from the bindings.
    const ov_core::photo::UtilityCalibration want{"apple_vision", "utility-review-v1", 100, 19, 1, 2, 1, true, true};
    EXPECT_EQ(open->calibration, want);
    // 19 of 20 is a precision of exactly 0.95, so a value equal to the target passes.
    EXPECT_TRUE(open->calibration.passes(0.95));

    // The record as an array of its fields reads the same.
    const json r = passing_record();
    // The outer record can be an array as well, while its reviewer, bindings and report remain
    // objects in it.
    json fields = json::array();
    for (const char* key : {"schemaVersion", "accepted", "datasetKind", "heldOutSceneSplit", "heldOutSourceSplit",
                            "reviewer", "bindings", "evaluationReport"})
        fields.push_back(r.at(key));
    EXPECT_EQ(decide(fields.dump()), open);
}

TEST(UtilityGate, OpensOnlyWhenEveryConditionHolds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool opens;
    };
    // Makes a change to one field of the report. Key and value are captured by copy, because the
    // change runs only after this call has returned.
    const auto report = [](const char* key, json v) { return [key, v](json& r) { r["evaluationReport"][key] = v; }; };
    // Sets the field in the bindings and in the report alike, so that the two still agree and the
    // outcome depends on the value alone.
    const auto bindings_and_report = [](const char* key, json v) {
        return [key, v](json& r) { r["bindings"][key] = r["evaluationReport"][key] = v; };
    };
    // Stated ratios may differ from the computed ones by rounding: 5e-13 is tolerated, 2e-12 is
    // not. The target has to lie between 0.95 and 1, and precision has to reach it. A name made
    // only of white space counts as blank, Unicode spaces included, and texts are limited to 1024
    // bytes.
    const std::vector<Case> cases = {
        {"as given", [](json&) {}, true},
        {"precision off the ratio by 5e-13", report("utilityPrecision", 0.95 + 5e-13), true},
        {"precision off the ratio by 2e-12", report("utilityPrecision", 0.95 + 2e-12), false},
        {"recall off the ratio by 2e-12", report("utilityRecall", 19.0 / 21.0 - 2e-12), false},
        {"target 0.9499", report("targetUtilityPrecision", 0.9499), false},
        {"target above 1", report("targetUtilityPrecision", 1.0000001), false},
        {"precision below the target", report("targetUtilityPrecision", 0.96), false},
        {"target 1 with no false positive",
         [](json& r) {
             // Without the false positive the sum is 19 + 0 + 2 + 78 = 99 and the precision 19/19
             // = 1, so count and rate are changed together. Recall stays at 19/21.
             auto& e = r["evaluationReport"];
             e["falsePositives"] = 0;
             e["evaluationCount"] = 99;
             e["utilityPrecision"] = 1.0;
             e["targetUtilityPrecision"] = 1.0;
         },
         true},
        {"rates at both ends",
         [](json& r) {
             // 0 of 10 and 8 of 8 are both valid. The gate asks that these rates match their
             // counts, not that they are low.
             auto& e = r["evaluationReport"];
             e["falseSimilarityGroups"] = 0;
             e["falseSimilarityRate"] = 0.0;
             e["rankingErrors"] = 8;
             e["rankingErrorRate"] = 1.0;
         },
         true},
        {"reviewer name of 1024 bytes with surrounding spaces",
         [](json& r) { r["reviewer"]["name"] = " " + std::string(1022, 'n') + " "; }, true},
        {"reviewer name of 1025 bytes", [](json& r) { r["reviewer"]["name"] = std::string(1025, 'n'); }, false},
        {"blank reviewer name", [](json& r) { r["reviewer"]["name"] = " \t\n "; }, false},
        {"reviewer name of Unicode spaces", [](json& r) { r["reviewer"]["name"] = "\u3000\u00a0\u2028"; }, false},
        {"empty acceptance time", [](json& r) { r["reviewer"]["acceptedAt"] = ""; }, false},
        {"not reviewed", [](json& r) { r["reviewer"]["reviewed"] = false; }, false},
        {"evaluation count one past the sum", report("evaluationCount", 101), false},
        {"acceptance reasons given", report("acceptanceReasons", json::array({"split leaks scenes"})), false},
        // 19 + 1 + 2 + (2^64 - 12) wraps to 10, the stated count.
        {"counts that overflow to the stated count",
         [&](json& r) {
             // kMax - 11 is the 2^64 - 12 of the sum above. A plain unsigned sum would equal the
             // stated count, so the overflow itself has to close the gate.
             r["evaluationReport"]["trueNegatives"] = kMax - 11;
             r["evaluationReport"]["evaluationCount"] = 10;
         },
         false},
        {"true positives and misses overflow", report("falseNegatives", kMax), false},
        {"schema version 2", [](json& r) { r["schemaVersion"] = 2; }, false},
        {"not accepted", [](json& r) { r["accepted"] = false; }, false},
        {"pilot data", [](json& r) { r["datasetKind"] = "unlabelled_pilot"; }, false},
        {"scenes not held out", [](json& r) { r["heldOutSceneSplit"] = false; }, false},
        {"sources not held out", [](json& r) { r["heldOutSourceSplit"] = false; }, false},
        {"blank provider", bindings_and_report("provider", " "), false},
        {"provider of 1025 bytes", bindings_and_report("provider", std::string(1025, 'p')), false},
        {"provider of 1024 bytes", bindings_and_report("provider", std::string(1024, 'p')), true},
        {"vision revision 0", bindings_and_report("visionRevision", 0), false},
        {"utility API revision 0", [](json& r) { r["bindings"]["utilityApiRevision"] = 0; }, false},
        {"preprocessing version 0", [](json& r) { r["bindings"]["preprocessingVersion"] = 0; }, false},
        {"other threshold version", bindings_and_report("thresholdVersion", "utility-review-v2"), false},
        {"blank dataset version", report("datasetVersion", "\u2003"), false},
        {"synthetic test only", report("syntheticTestOnly", true), false},
        {"report not accepted", report("accepted", false), false},
        {"report gate not passed", report("utilityGatePassed", false), false},
        {"no calibration photos", report("calibrationCount", 0), false},
        {"report from another provider", report("provider", "Apple_Vision"), false},
        {"report of another vision revision", report("visionRevision", 3), false},
        {"report of another threshold", report("thresholdVersion", "utility-review-v0"), false},
        {"nothing marked",
         [](json& r) {
             // The total is lowered to 0 + 0 + 2 + 78 = 80, so the sum still agrees. With nothing
             // marked, precision would be 0/0 and no stated value can match it.
             auto& e = r["evaluationReport"];
             e["truePositives"] = e["falsePositives"] = 0;
             e["evaluationCount"] = 80;
             e["utilityPrecision"] = e["utilityRecall"] = e["targetUtilityPrecision"] = 0.95;
         },
         false},
        {"no similarity groups", report("similarityGroups", 0), false},
        {"more false groups than groups",
         [](json& r) {
             // 11 of 10 would be a rate of 1.1. The stated 1.0 is a legal rate, but a part cannot
             // be larger than its whole.
             r["evaluationReport"]["falseSimilarityGroups"] = 11;
             r["evaluationReport"]["falseSimilarityRate"] = 1.0;
         },
         false},
        {"false similarity rate off", report("falseSimilarityRate", 0.1 + 2e-12), false},
        {"no ranked groups", report("rankedGroups", 0), false},
        {"more ranking errors than groups",
         [](json& r) {
             // The same for ranking: 9 errors in 8 groups cannot be, although a rate of 1.0 is
             // legal.
             r["evaluationReport"]["rankingErrors"] = 9;
             r["evaluationReport"]["rankingErrorRate"] = 1.0;
         },
         false},
        {"ranking error rate off", report("rankingErrorRate", 0.25 - 2e-12), false},
        // Shape: every key required, no other key, no null.
        {"extra key in the record", [](json& r) { r["note"] = "x"; }, false},
        {"extra key in the reviewer", [](json& r) { r["reviewer"]["note"] = "x"; }, false},
        {"extra key in the bindings", [](json& r) { r["bindings"]["note"] = "x"; }, false},
        {"extra key in the report", report("note", "x"), false},
        {"missing key in the record", [](json& r) { r.erase("heldOutSourceSplit"); }, false},
        {"missing key in the reviewer", [](json& r) { r["reviewer"].erase("reviewed"); }, false},
        {"missing key in the bindings", [](json& r) { r["bindings"].erase("preprocessingVersion"); }, false},
        {"missing key in the report", [](json& r) { r["evaluationReport"].erase("rankingErrorRate"); }, false},
        {"null reviewer", [](json& r) { r["reviewer"] = nullptr; }, false},
        {"null report", [](json& r) { r["evaluationReport"] = nullptr; }, false},
        {"32-bit field of 4294967296", [](json& r) { r["schemaVersion"] = 4294967296u; }, false},
        {"fractional count", report("calibrationCount", 50.5), false},
    };
    for (const Case& c : cases) {
        // The record is built anew for each case, so no change carries over to the next.
        json r = passing_record();
        c.change(r);
        EXPECT_EQ(decide(r.dump(2)).has_value(), c.opens) << c.name;
    }
}

TEST(UtilityGate, RefusesAKeyGivenTwice) {
    const std::string text = passing_record().dump();
    ASSERT_TRUE(decide(text).has_value());
    std::string twice = text;
    // The second key is put in as text, right after the opening brace, because a JSON object in
    // memory cannot hold the same key twice. Its value is the same as the first one's, so it is
    // the repetition itself that is refused.
    twice.insert(1, R"("accepted":true,)");
    EXPECT_FALSE(decide(twice).has_value());
    const auto read = Record::read(twice);
    ASSERT_FALSE(read.has_value());
    EXPECT_HAS(read.error(), "duplicate field `accepted`");
    std::string nested = text;
    // The quoted word "name" first occurs in the reviewer, so this repeats a key inside a nested
    // object.
    nested.insert(nested.find(R"("name")"), R"("name":"other",)");
    EXPECT_FALSE(decide(nested).has_value());
    EXPECT_FALSE(decide(text + "x").has_value());  // trailing bytes
    EXPECT_FALSE(decide("").has_value());
}

// The only test that reads the process's decision: under ctest each test runs
// in its own process, so these threads are its first readers.
TEST(UtilityGate, OneDecisionPerProcess) {
    constexpr int kThreads = 8;
    // Each thread waits here until all eight have arrived, so their first calls to decision()
    // overlap as closely as possible.
    std::latch start(kThreads);
    // Sized in advance with one slot per thread: no two threads write to the same element, and the
    // vector never grows while they run.
    std::vector<const Decision*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Has to come before the call to decision(); otherwise the first thread could finish
            // the computation before the others start.
            start.arrive_and_wait();
            seen[i] = &decision();
        });
    // Joining makes the slots written by the threads visible here, so they can be read without a
    // lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ov_ffi::photo_jobs::utility_gate::testing::decisions_computed(), 1u);
    for (const Decision* d : seen) {
        // Compares addresses, not values: all threads have to receive the same object, not equal
        // copies.
        EXPECT_EQ(d, seen[0]);
        EXPECT_FALSE(d->has_value());
    }
    EXPECT_EQ(&decision(), seen[0]);
    // Another call after the threads have ended still finds the stored decision, and the counter
    // stays at 1.
    EXPECT_EQ(ov_ffi::photo_jobs::utility_gate::testing::decisions_computed(), 1u);
}

}  // namespace
