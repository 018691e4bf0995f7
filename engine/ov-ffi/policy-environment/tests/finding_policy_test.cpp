/*
 * Checks how a PolicyEnvironment classifies paths: application caches by installed owner, tool
 * caches by a usable program, and build folders by a proof. The environment carries state from one
 * query to the next, namely the owners submitted, the programs searched for and the proofs
 * attempted. Many tests therefore depend on the order of their queries, and build a new
 * environment where a fresh start is needed. Programs and projects are real files in temporary
 * folders, except that dataless files are simulated by altering their status flags.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "flutter_project.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/identity.hpp"
#include "platform/fs/testing.hpp"

namespace ov_ffi::policy_environment {
namespace {

namespace fs = std::filesystem;
using ov_core::models::Action;
using ov_core::models::Tier;
using ov_core::policy::ToolKind;
using ov_ffi::testing::FlutterProject;
using test_support::TempDir;
using ov_ffi::testing::write_file;

// Resolves links the way the expected executable must be written. A path that cannot be resolved
// gives an empty string, which the tool cache test asserts against.
std::string canonical(const std::string& path) {
    char out[PATH_MAX];
    return ::realpath(path.c_str(), out) ? std::string(out) : std::string();
}

ov_scan::FileIdentity identity_of(const std::string& path) { return ov_scan::read_identity(path).value(); }

// A temporary home and a folder of fake tool programs.
class FindingPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "lib");
    }
    std::string home() const { return dir_ / "home"; }
    // `name` is relative to the temporary folder and includes its subfolder, as in "bin/uv".
    // Passing a mode such as 0644 makes a file that exists but cannot be run.
    std::string program(const std::string& name, unsigned mode = 0755) {
        const std::string path = dir_ / name;
        write_file(path, "#!/bin/sh\nexit 0\n", mode);
        return path;
    }
    TempDir dir_;
};

// The steps share one environment, so each starts from the owners the step before it left. The
// third gives "App leftovers" although the second had submitted the right owner, which shows that
// a submission replaces the earlier list and that letter case counts.
TEST_F(FindingPolicy, ApplicationCachesFollowTheInstalledOwners) {
    PolicyEnvironment env(ToolCandidates{});
    const std::string path = home() + "/Library/Caches/com.example.Editor/Cache.db";
    struct Step {
        std::vector<std::string> installed;
        const char* category;
        Tier tier;
    };
    const Step steps[] = {
        {{}, "App leftovers", Tier::review},
        {{"com.example.Editor"}, "App caches", Tier::recommended},
        {{"com.Example.editor"}, "App leftovers", Tier::review},
        {{"org.sample.Viewer", "com.example.Editor", "com.example.Editor"}, "App caches", Tier::recommended},
    };
    for (const auto& step : steps) {
        // The first step submits nothing, to cover an environment that has never been told of any
        // owner.
        if (!step.installed.empty()) env.submit_installed_owners(step.installed);
        const auto seen = env.finding_policy(path, home());
        EXPECT_EQ(seen.owner, "com.example.Editor");
        EXPECT_EQ(seen.policy.category, step.category);
        EXPECT_EQ(seen.policy.tier, step.tier);
        EXPECT_FALSE(seen.tool_plan);
        EXPECT_FALSE(seen.generated_proof);
    }
    // The last submission had three entries, one of them repeated, so two remain.
    EXPECT_EQ(env.installed_owners().size(), 2u);
}

// The refused cases each break one condition: no folder below Caches, a name without a dot, a
// space, a non-ASCII letter, another Library folder, or another home. "/h2" begins with the text
// "/h" but is a different folder, so a plain prefix comparison would wrongly accept it.
TEST(CacheOwner, IsTheBundleIdentifierFolderBelowTheHomeCaches) {
    struct Case {
        const char* path;
        std::optional<std::string> owner;
    };
    const Case cases[] = {
        {"/h/Library/Caches/com.example.Editor/Cache.db", "com.example.Editor"},
        {"/h/Library/Caches/com.example.Editor", "com.example.Editor"},
        {"/h/Library/Caches/org.sample-app_2.x/a/b", "org.sample-app_2.x"},
        {"/h/Library/Caches", std::nullopt},
        {"/h/Library/Caches/pip", std::nullopt},
        {"/h/Library/Caches/com.example editor", std::nullopt},
        {"/h/Library/Caches/com.\xc3\xa9xample", std::nullopt},
        {"/h/Library/Application Support/com.example.Editor", std::nullopt},
        {"/other/Library/Caches/com.example.Editor", std::nullopt},
        {"/h2/Library/Caches/com.example.Editor", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_owner(c.path, "/h"), c.owner) << c.path;
}

TEST_F(FindingPolicy, ToolCachesGetPlansForTheirResolvedPrograms) {
    // npm through a link, uv as a plain program, pip through the system python3.
    const std::string npm_target = program("lib/npm-cli.js");
    fs::create_symlink(npm_target, dir_ / "bin/npm");
    const std::string uv = program("bin/uv");
    ToolCandidates candidates;
    // Slot 0 serves npm, 1 pip and 2 uv, as the cases below show. The first npm entry does not
    // exist, so the search has to go on to the link.
    candidates[0] = {dir_ / "missing/npm", dir_ / "bin/npm"};
    candidates[1] = {"/usr/bin/python3"};
    candidates[2] = {uv};
    PolicyEnvironment env(candidates);

    struct Case {
        std::string cache;
        ToolKind kind;
        std::string executable;
        // Differs from the cache only for npm, where it is the parent folder: the cache is
        // ".npm/_cacache" and the root ".npm".
        std::string mutation_root;
    };
    const std::vector<Case> cases = {
        {home() + "/Library/Caches/pip", ToolKind::pip, canonical("/usr/bin/python3"), home() + "/Library/Caches/pip"},
        {home() + "/.npm/_cacache", ToolKind::npm, npm_target, home() + "/.npm"},
        {home() + "/Library/Caches/uv", ToolKind::uv, uv, home() + "/Library/Caches/uv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        // Stops the test with a clear cause if /usr/bin/python3 could not be resolved on this
        // machine.
        ASSERT_FALSE(c.executable.empty());
        const auto seen = env.finding_policy(c.cache, home());
        ASSERT_TRUE(seen.tool_plan.has_value());
        EXPECT_EQ(seen.tool_plan->kind, c.kind);
        EXPECT_EQ(seen.tool_plan->cache, c.cache);
        EXPECT_EQ(seen.tool_plan->mutation_root, c.mutation_root);
        EXPECT_EQ(seen.tool_plan->executable, c.executable);
        // The plan carries the identity of the resolved program, so for npm it is that of the
        // link's target and not of the link.
        EXPECT_EQ(seen.tool_plan->executable_identity, identity_of(c.executable));
        EXPECT_EQ(seen.policy.action, Action::tool);
        EXPECT_EQ(seen.policy.category, "Developer");
    }
    // Only the cache folder itself; not what is inside it, nor another home's.
    for (const std::string& path : {home() + "/Library/Caches/pip/wheels", home() + "/.npm/_cacache/index-v5",
                                    dir_ / "other/Library/Caches/pip", home() + "/.npm"}) {
        const auto seen = env.finding_policy(path, home());
        EXPECT_FALSE(seen.tool_plan) << path;
        EXPECT_NE(seen.policy.action, Action::tool) << path;
    }
}

TEST_F(FindingPolicy, UnusableCandidatesAreSkippedAndAFailedSearchIsRemembered) {
    const std::string plain = program("bin/uv-plain", 0644);
    fs::create_directories(dir_ / "bin/uv-folder");
    const std::string good = program("lib/uv");
    ToolCandidates candidates;
    // A missing file, a file without execute permission and a folder come first, so only a search
    // that passes over all three reaches the good program.
    candidates[2] = {dir_ / "bin/missing", plain, dir_ / "bin/uv-folder", good};
    PolicyEnvironment env(candidates);
    const std::string cache = home() + "/Library/Caches/uv";
    EXPECT_EQ(env.finding_policy(cache, home()).tool_plan->executable, good);

    ToolCandidates none;
    none[2] = {plain};
    PolicyEnvironment later(none);
    auto seen = later.finding_policy(cache, home());
    EXPECT_FALSE(seen.tool_plan);
    // Without a program the cache is still known as a developer cache, but its action falls back
    // from tool to trash.
    EXPECT_EQ(seen.policy.action, Action::trash);
    EXPECT_EQ(seen.policy.category, "Developer");
    // Installing the tool during the scan changes nothing until the next one.
    ::chmod(plain.c_str(), 0755);
    EXPECT_FALSE(later.finding_policy(cache, home()).tool_plan);
    // A failed search is stored as an entry without a value, which is different from having no
    // entry; that entry is what keeps the second query from searching again.
    ASSERT_TRUE(later.executables().contains("uv"));
    EXPECT_FALSE(later.executables().at("uv").has_value());
    // A new environment finds the same file, so the chmod did work and only the remembered failure
    // hid the program above.
    EXPECT_TRUE(PolicyEnvironment(none).finding_policy(cache, home()).tool_plan.has_value());
}

TEST_F(FindingPolicy, DatalessCandidatesAreSkipped) {
    fs::create_directories(dir_ / "cloud");
    const std::string in_cloud = program("cloud/uv");
    const std::string evicted = program("bin/uv");
    const std::string good = program("lib/uv");
    // The inodes are read before the provider is installed, because it picks out its targets by
    // inode.
    const auto cloud_inode = identity_of(dir_ / "cloud").inode;
    const auto evicted_inode = identity_of(evicted).inode;
    platform::fs::testing::ScopedStatusProvider dataless(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& st) {
            // Only the folder "cloud" and the file "bin/uv" are flagged. The program inside
            // "cloud" is not, so skipping it depends on its folder being checked as well.
            if (st.inode == cloud_inode || st.inode == evicted_inode) st.flags |= ov_scan::kDatalessFlag;
        });
    ToolCandidates candidates;
    candidates[2] = {in_cloud, evicted, good};
    PolicyEnvironment env(candidates);
    const auto seen = env.finding_policy(home() + "/Library/Caches/uv", home());
    ASSERT_TRUE(seen.tool_plan.has_value());
    EXPECT_EQ(seen.tool_plan->executable, good);
}

TEST(DefaultCandidates, IncludeDebiansSystemPrograms) {
    // Only the ends of the lists are pinned: the system npm is the last choice, while the system
    // python3 is the first.
    const auto& candidates = default_tool_candidates();
    EXPECT_EQ(candidates[0].back(), "/usr/bin/npm");
    EXPECT_EQ(candidates[1].front(), "/usr/bin/python3");
    EXPECT_EQ(candidates[2].front(), "/opt/homebrew/bin/uv");
}

using BuildFolderPolicy = FlutterProject;

TEST_F(BuildFolderPolicy, AProvenBuildFolderCoversEverythingInsideIt) {
    PolicyEnvironment env(ToolCandidates{});
    const std::string home = dir_ / "home";
    const auto folder = env.finding_policy(build(), home);
    ASSERT_TRUE(folder.generated_proof.has_value());
    EXPECT_TRUE(folder.generated_proof->git_rules.complete());
    EXPECT_EQ(folder.policy.category, "Flutter build output");
    EXPECT_EQ(folder.policy.tier, Tier::recommended);
    EXPECT_EQ(folder.policy.action, Action::trash);

    // The file inside is asked about after its folder and receives the very proof made for the
    // folder, along with the same policy.
    const auto deep = env.finding_policy(build() + "/app/outputs/app.apk", home);
    EXPECT_EQ(deep.generated_proof, folder.generated_proof);
    EXPECT_EQ(deep.policy, folder.policy);
    EXPECT_EQ(env.generated_roots(), std::vector<std::string>{build()});

    // Attempted once per scan: a later change on disk is not seen.
    write_file(project() + "/pubspec.yaml", "name: app\n");
    EXPECT_EQ(env.finding_policy(build(), home).generated_proof, folder.generated_proof);
}

// Two ways to fall short: a refused proof is kept as an error and reaches no finding, while an
// incomplete one is attached to the finding. Both end in review and guide, and neither adds a
// generated root.
TEST_F(BuildFolderPolicy, ARefusedOrIncompleteProofLeavesTheFolderToReview) {
    const std::string home = dir_ / "home";
    {
        write_file(project() + "/pubspec.yaml", "name: app\ndependencies:\n  http: any\n");
        PolicyEnvironment env(ToolCandidates{});
        // Asked before the folder itself, so there is no attempt to draw on and the file counts as
        // personal. The loop below repeats the same path after the folder was probed and gets the
        // build output category, so the order of queries matters.
        const auto inside = env.finding_policy(build() + "/a.txt", home);
        EXPECT_TRUE(env.proofs().empty()) << "only a folder named build is probed";
        EXPECT_EQ(inside.policy.category, "Personal files");
        const auto folder = env.finding_policy(build(), home);
        ASSERT_EQ(env.proofs().size(), 1u);
        EXPECT_FALSE(env.proofs().begin()->second.has_value());
        EXPECT_FALSE(folder.generated_proof);
        for (const auto& seen : {folder, env.finding_policy(build() + "/a.txt", home)}) {
            EXPECT_EQ(seen.policy.category, "Flutter build output");
            EXPECT_EQ(seen.policy.tier, Tier::review);
            EXPECT_EQ(seen.policy.action, Action::guide);
            EXPECT_FALSE(seen.generated_proof);
        }
        EXPECT_TRUE(env.generated_roots().empty());
    }
    {
        write_file(project() + "/pubspec.yaml", ov_ffi::testing::kFlutterManifest);
        write_file(build() + "/tracked.txt", "x");
        // Committing a file inside the build folder makes the no_tracked_files rule fail while the
        // proof itself still succeeds.
        commit({"pubspec.yaml", "build/tracked.txt"});
        PolicyEnvironment env(ToolCandidates{});
        const auto folder = env.finding_policy(build(), home);
        ASSERT_TRUE(folder.generated_proof.has_value());
        EXPECT_FALSE(folder.generated_proof->git_rules.no_tracked_files);
        EXPECT_EQ(folder.policy.tier, Tier::review);
        EXPECT_EQ(folder.policy.action, Action::guide);
        // The proof has a value here, yet its folder is left out, so having a proof is not enough
        // to become a root.
        EXPECT_TRUE(env.generated_roots().empty());
    }
}

TEST_F(BuildFolderPolicy, NoManifestNoAttempt) {
    fs::remove(project() + "/pubspec.yaml");
    PolicyEnvironment env(ToolCandidates{});
    const auto seen = env.finding_policy(build(), dir_ / "home");
    // With no manifest beside the folder the result is no entry at all, unlike a refused proof,
    // which leaves an entry holding an error.
    EXPECT_TRUE(env.proofs().empty());
    EXPECT_FALSE(seen.generated_proof);
    EXPECT_EQ(seen.policy.category, "Personal files");
}

TEST(PathOrder, ComparesComponentByComponent) {
    PathLess less;
    // The shorter path runs out of components first, so a folder sorts before what it contains.
    EXPECT_TRUE(less("/a/b", "/a/b/c"));
    EXPECT_TRUE(less("/a/b/c", "/a/b-c"));
    EXPECT_FALSE(less("/a/b/", "/a/b"));
    EXPECT_FALSE(less("/a/b", "/a//b"));
}

}  // namespace
}  // namespace ov_ffi::policy_environment
