/*
 * Pins how GeneratedProof and ToolPlan records turn into JSON and come back, using in-memory
 * samples. Well-formed samples go out through ov_json::write or to_value and must read back equal;
 * damaged ones must fail with an error that contains a given fragment. The text reader and the
 * reader over a parsed JSON value are both exercised because they see different input: key order
 * and repeated keys survive in text but not in a parsed object.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ov_ffi/policy_records.hpp"
#include "ov_json/tree.hpp"

namespace ov_ffi::policy_environment {
namespace {

using ov_core::policy::GitGeneratedProof;
using ov_core::policy::ToolKind;

// Samples differ by inode alone, so an identity read back into the wrong place makes the equality
// checks fail. Mode 040755 is a directory.
ov_scan::FileIdentity identity(std::uint64_t inode) {
    ov_scan::FileIdentity id;
    id.device = 1;
    id.inode = inode;
    id.mode = 040755;
    id.links = 2;
    return id;
}

GeneratedProof sample_proof() {
    GeneratedProof proof;
    proof.root = "/p/app/build";
    proof.project = "/p/app";
    // Parents run from the nearest folder up to the root, each with its own inode.
    proof.parents = {{"/p/app", identity(3)}, {"/p", identity(2)}, {"/", identity(1)}};
    proof.identity = identity(4);
    // The single false sits third, so the text check below catches it if it is written under
    // another name.
    proof.git_rules = {true, true, false, true, true};
    return proof;
}

// The identity of a regular file: mode 33261 is octal 0100755.
const std::string kIdentity =
    R"({"device":1,"inode":9,"mode":33261,"links":1,"size":0,"modified":0,"nanos":0,"changed":0,"changeNanos":0})";

TEST(GeneratedProofRecord, WritesSortedKeysAndReadsBack) {
    const GeneratedProof proof = sample_proof();
    const auto text = ov_json::write(proof);
    ASSERT_TRUE(text.has_value());
    // In text the outer keys are sorted, but the five checks keep the order of the sample's
    // initializer, where trackedQuerySucceeded comes before ignored.
    EXPECT_TRUE(text->starts_with(R"({"gitRules":{"flutterProject":true,"trackedQuerySucceeded":true,)"
                                  R"("noTrackedFiles":false,"ignored":true,"trackedLockFile":true},"identity":)"))
        << *text;
    // As a JSON value every object, the checks included, is in byte order.
    const auto value = ov_json::to_value(proof).value();
    EXPECT_TRUE(ov_json::dump(value)->starts_with(
        R"({"gitRules":{"flutterProject":true,"ignored":true,"noTrackedFiles":false,"trackedLockFile":true,)"
        R"("trackedQuerySucceeded":true},"identity":{"changeNanos":0,)"));
    EXPECT_EQ(ov_json::read<GeneratedProof>(*text).value(), proof);
    EXPECT_EQ(ov_json::from_value<GeneratedProof>(value).value(), proof);
}

TEST(GeneratedProofRecord, RefusesIncompleteOrMistypedRecords) {
    auto value = ov_json::to_value(sample_proof()).value();
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"missing root", [](nlohmann::json& v) { v.erase("root"); }, "missing field `root`"},
        {"missing parents", [](nlohmann::json& v) { v.erase("parents"); }, "missing field `parents`"},
        {"not an object", [](nlohmann::json& v) { v = nlohmann::json::array(); }, "struct GeneratedProof"},
        {"four checks",
         [](nlohmann::json& v) {
             // Four booleans become a JSON array, one short of the five checks, and the error must
             // state the length found.
             v["gitRules"] = {true, true, true, true};
         },
         "invalid length 4"},
        {"a check missing", [](nlohmann::json& v) { v["gitRules"].erase("ignored"); }, "missing field `ignored`"},
        {"a check not boolean", [](nlohmann::json& v) { v["gitRules"]["ignored"] = 1; }, "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so one change cannot hide the effect of the next.
        auto changed = value;
        c.change(changed);
        auto read = ov_json::from_value<GeneratedProof>(changed);
        // A fatal assertion, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    }
    // Unknown keys are passed over; the checks may come as five booleans.
    value["extra"] = 1;
    // In the positional form the last boolean is the tracked lock file check, so the false must
    // land there.
    value["gitRules"] = {true, true, true, true, false};
    auto read = ov_json::from_value<GeneratedProof>(value);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->git_rules, (GitGeneratedProof{true, true, true, true, false}));
    // This has to start from text, since a parsed object keeps one value per key. The repeated key
    // is reported even though the other fields are missing too.
    auto repeated = ov_json::read<GeneratedProof>(R"({"root":"a","root":"b"})");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_NE(repeated.error().find("duplicate field `root`"), std::string::npos);
}

TEST(ToolPlanRecord, WritesSortedKeysAndReadsObjectsOrArrays) {
    ToolPlan plan{ToolKind::npm, "/h/.npm/_cacache", "/h/.npm", "/usr/lib/node_modules/npm/bin/npm-cli.js",
                  identity(9)};
    const auto text = ov_json::write(plan).value();
    EXPECT_TRUE(text.starts_with(R"({"cache":"/h/.npm/_cacache","executable":"/usr/lib/node_modules/npm/bin/)"
                                 R"(npm-cli.js","executableIdentity":{)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(},"kind":"npm","mutationRoot":"/h/.npm"})")) << text;
    EXPECT_EQ(ov_json::read<ToolPlan>(text).value(), plan);

    // Without keys the fields are taken by position: kind, cache, mutation root, executable,
    // identity.
    const std::string array = R"(["uv","/h/c","/h/c","/bin/uv",)" + kIdentity + "]";
    auto from_array = ov_json::read<ToolPlan>(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->kind, ToolKind::uv);
    EXPECT_EQ(from_array->executable, "/bin/uv");
    EXPECT_EQ(from_array->executable_identity.inode, 9u);
}

TEST(ToolPlanRecord, RefusesIncompleteOrMistypedPlans) {
    const std::string identity_text = kIdentity;
    struct Case {
        std::string text;
        std::string fragment;
    };
    // The fragment tells which level refused: a bare string fails as ToolPlan, while a 7 in place
    // of the identity fails as FileIdentity.
    const Case cases[] = {
        {R"({"kind":"npm","cache":"/c","mutationRoot":"/","executable":"/x"})", "missing field `executableIdentity`"},
        {R"({"kind":"npm","kind":"pip"})", "duplicate field `kind`"},
        {R"({"kind":"brew","cache":"/c","mutationRoot":"/","executable":"/x","executableIdentity":)" + identity_text +
             "}",
         "unknown variant `brew`"},
        {R"("npm")", "struct ToolPlan"},
        {R"(["npm","/c","/"])", "invalid length"},
        {R"({"kind":"npm","cache":"/c","mutationRoot":"/","executable":"/x","executableIdentity":7})",
         "struct FileIdentity"},
    };
    for (const auto& c : cases) {
        auto read = ov_json::read<ToolPlan>(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    }
    // Byte 0xff never occurs in UTF-8, so this cache path has no valid JSON string and the write
    // must fail rather than alter it.
    ToolPlan bad{ToolKind::pip, "/h/\xff", "/h", "/usr/bin/python3", identity(1)};
    EXPECT_FALSE(ov_json::write(bad).has_value());
}

}  // namespace
}  // namespace ov_ffi::policy_environment
