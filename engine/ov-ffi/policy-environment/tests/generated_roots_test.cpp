/*
 * Checks validated_generated_roots, which takes a stored finding and a selected path and answers
 * the generated folders that cover the selection, or an error text. A finding without a claim
 * yields an empty list. A claim is judged first on its own content and on the selection, and only
 * then proven again on disk. The fixture takes its claim from a real proof of the project, so a
 * test can start from a record that holds and spoil one thing in it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "flutter_project.hpp"
#include "ov_ffi/cleanup_generated.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/policy_testing.hpp"
#include "ov_json/tree.hpp"

namespace ov_ffi::cleanup {
namespace {

namespace fs = std::filesystem;
namespace pe = policy_environment;
using ov_ffi::testing::FlutterProject;
using ov_ffi::testing::write_file;

class GeneratedRoots : public FlutterProject {
protected:
    // The finding record as the scan stores it for the build folder.
    nlohmann::json finding() {
        auto proof = pe::prove_generated(build());
        // ASSERT cannot be used here, since it returns without a value and this function returns
        // one. If the proof fails, the claim is stored as null, which counts as no claim at all.
        EXPECT_TRUE(proof.has_value()) << (proof ? "" : proof.error());
        nlohmann::json record = {{"id", "build"}, {"path", build()}};
        record["generatedProof"] = proof ? ov_json::to_value(*proof).value() : nlohmann::json();
        return record;
    }
};

TEST_F(GeneratedRoots, NoClaimExemptsNothing) {
    // A missing key, a null and a record that is not even an object all mean that nothing is
    // claimed. The result is a success with an empty list, not an error.
    const std::vector<nlohmann::json> records = {
        {{"id", "a"}, {"path", "/anything"}},
        {{"id", "a"}, {"path", "/anything"}, {"generatedProof", nullptr}},
        nlohmann::json::array(),
    };
    for (const auto& record : records) {
        auto roots = validated_generated_roots(record, "/anything/else");
        ASSERT_TRUE(roots.has_value()) << roots.error();
        EXPECT_TRUE(roots->empty());
    }
}

TEST_F(GeneratedRoots, TheBuildFolderAndWhatIsInsideItAreEligible) {
    const auto record = finding();
    // The second path is never created, so a selection inside the folder need not exist. The
    // answer is the proven root in each case, without the trailing slash or the inner path of the
    // selection.
    for (const std::string& selected : {build(), build() + "/app/outputs/app.apk", build() + "/"}) {
        auto roots = validated_generated_roots(record, selected);
        ASSERT_TRUE(roots.has_value()) << selected << ": " << roots.error();
        EXPECT_EQ(*roots, std::vector<std::string>{build()});
    }
}

// Judged on the record alone: nothing on disk is read and no git runs.
TEST_F(GeneratedRoots, AnIncompleteRecordOrASelectionOutsideIsRefusedFirst) {
    // The record has to be made before the git program is replaced below, because finding() needs
    // real answers from git.
    const auto record = finding();
    pe::testing::ScopedGitProgram no_git("/nonexistent/git");
    for (const char* check :
         {"flutterProject", "trackedQuerySucceeded", "noTrackedFiles", "ignored", "trackedLockFile"}) {
        auto changed = record;
        changed["generatedProof"]["gitRules"][check] = false;
        auto roots = validated_generated_roots(changed, build());
        ASSERT_FALSE(roots.has_value()) << check;
        EXPECT_EQ(roots.error(), "Generated scope is not eligible") << check;
    }
    // The first path begins with the same characters as the build folder, so comparing plain text
    // prefixes would let it in. The project folder contains the build folder but does not lie
    // inside it.
    for (const std::string& selected : {build() + "2", project(), project() + "/lib/main.dart"}) {
        auto roots = validated_generated_roots(record, selected);
        ASSERT_FALSE(roots.has_value()) << selected;
        EXPECT_EQ(roots.error(), "Generated scope is not eligible") << selected;
    }
    // All five checks stay true here, so the record gets past the eligibility refusal and fails on
    // the empty parent list, with a text of its own.
    auto no_parents = record;
    no_parents["generatedProof"]["parents"] = nlohmann::json::array();
    EXPECT_EQ(validated_generated_roots(no_parents, build()).error(), "Missing ancestor proof");
}

TEST_F(GeneratedRoots, UnreadableClaimsGiveTheReadersText) {
    auto record = finding();
    // The braces make a JSON array of four values, one short of the five checks. The error is
    // about the length.
    record["generatedProof"]["gitRules"] = {true, true, true, true};
    auto roots = validated_generated_roots(record, build());
    ASSERT_FALSE(roots.has_value());
    EXPECT_NE(roots.error().find("invalid length 4"), std::string::npos) << roots.error();
    record["generatedProof"] = "build";
    roots = validated_generated_roots(record, build());
    ASSERT_FALSE(roots.has_value());
    EXPECT_NE(roots.error().find("struct GeneratedProof"), std::string::npos) << roots.error();
}

TEST_F(GeneratedRoots, TheDiskIsProvenAgainAtEveryCheck) {
    struct Case {
        const char* name;
        std::function<void(GeneratedRoots&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"build folder recreated",
         [](GeneratedRoots& p) {
             // Renaming keeps the old folder alive, so the new one cannot be given the same inode
             // number. Path and content look as before, and only the identity tells the two apart.
             fs::rename(p.build(), p.project() + "/old-build");
             fs::create_directory(p.build());
         },
         "Generated build scope changed or became tracked"},
        {"a file became tracked",
         [](GeneratedRoots& p) {
             write_file(p.build() + "/tracked.txt", "x");
             p.commit({"build/tracked.txt"});
         },
         "Generated build scope changed or became tracked"},
        {"manifest lost the SDK", [](GeneratedRoots& p) { write_file(p.project() + "/pubspec.yaml", "name: app\n"); },
         "Not a Flutter project"},
        {"project folder replaced",
         [](GeneratedRoots& p) {
             // The path down to build exists again afterwards, but under a new project folder. The
             // refusal is about the ancestor, not about the manifest that is now missing.
             fs::rename(p.project(), p.project() + ".old");
             fs::create_directories(p.build());
         },
         "Ancestor replaced or unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project());
        fs::remove_all(project() + ".old");
        SetUp();
        const auto record = finding();
        // The same record passes before the change, so the refusal below is due to the change
        // alone. A record that was accepted once is not accepted for good.
        ASSERT_TRUE(validated_generated_roots(record, build()).has_value());
        c.change(*this);
        auto roots = validated_generated_roots(record, build());
        ASSERT_FALSE(roots.has_value());
        EXPECT_EQ(roots.error(), c.refusal);
    }
}

}  // namespace
}  // namespace ov_ffi::cleanup
