/*
 * Exercises prove_generated and the read_manifest and git functions beneath it, on real folders
 * with real repositories and with fake git scripts. A proof either fails with an error text or
 * succeeds with the root, the project, the identities of the parents and five git checks. An
 * unfavourable answer from git only lowers a check, while unfit or changed evidence on disk fails
 * the whole proof. The table tests rebuild the project for each row, because a row leaves it
 * altered.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "flutter_project.hpp"
#include "manifest.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/policy_testing.hpp"
#include "ov_scan/identity.hpp"

namespace ov_ffi::policy_environment {
namespace {

namespace fs = std::filesystem;
using ov_core::policy::GitGeneratedProof;
using ov_ffi::testing::FlutterProject;
using ov_ffi::testing::kFlutterManifest;
using ov_ffi::testing::setup_git;
using test_support::TempDir;
using ov_ffi::testing::write_file;

// Builds the expected checks from four flags. The fifth, flutter_project, is fixed to true because
// a manifest without the SDK ends the proof with an error and never shows up as a lowered check.
GitGeneratedProof rules(bool tracked_ok, bool none_tracked, bool ignored, bool lock) {
    GitGeneratedProof r;
    r.flutter_project = true;
    r.tracked_query_succeeded = tracked_ok;
    r.no_tracked_files = none_tracked;
    r.ignored = ignored;
    r.tracked_lock_file = lock;
    return r;
}

using GeneratedProofTest = FlutterProject;

TEST_F(GeneratedProofTest, ACleanProjectPassesAllFiveChecks) {
    auto proof = prove_generated(build());
    ASSERT_TRUE(proof.has_value()) << proof.error();
    EXPECT_EQ(proof->git_rules, rules(true, true, true, true));
    EXPECT_TRUE(proof->git_rules.complete());
    EXPECT_EQ(proof->root, build());
    EXPECT_EQ(proof->project, project());
    // The list runs from the project folder outwards to the root. It must be known to hold
    // something before front and back are called, which are undefined on an empty vector.
    ASSERT_FALSE(proof->parents.empty());
    EXPECT_EQ(proof->parents.front().path, project());
    EXPECT_EQ(proof->parents.back().path, "/");
    EXPECT_EQ(proof->identity, ov_scan::read_identity(build()).value());
}

// Each change to the repository flips exactly the check it concerns; the
// proof itself still succeeds.
TEST_F(GeneratedProofTest, GitAnswersBecomeTheChecks) {
    struct Case {
        const char* name;
        std::function<void(FlutterProject&)> change;
        GitGeneratedProof expected;
    };
    const std::vector<Case> cases = {
        {"a tracked file in build",
         [](FlutterProject& p) {
             // commit stages with -f, so the file becomes tracked although build/ is ignored. The
             // folder still counts as ignored, and only no_tracked_files drops.
             write_file(p.build() + "/tracked.txt", "x");
             p.commit({"build/tracked.txt"});
         },
         rules(true, false, true, true)},
        {"build not ignored", [](FlutterProject& p) { write_file(p.project() + "/.gitignore", "*.log\n"); },
         rules(true, true, false, true)},
        {"lock file not committed",
         [](FlutterProject& p) {
             // With --cached the lock file leaves the index but stays on disk, so the evidence is
             // still there and only its tracked check drops.
             setup_git(p.project(), {"rm", "-q", "--cached", "pubspec.lock"});
         },
         rules(true, true, true, false)},
        {".git that is no repository",
         [](FlutterProject& p) {
             // An empty .git folder lets the proof go on, but no query can succeed in it.
             // no_tracked_files is still expected to be true, so that check means nothing unless
             // tracked_query_succeeded is true as well.
             fs::remove_all(p.project() + "/.git");
             fs::create_directory(p.project() + "/.git");
         },
         rules(false, true, false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown is gtest's empty default here, so the removal below is what clears the last
        // row's state, repository included. The temporary folder itself stays the same for all
        // rows.
        FlutterProject::TearDown();
        fs::remove_all(project());
        SetUp();
        c.change(*this);
        auto proof = prove_generated(build());
        ASSERT_TRUE(proof.has_value()) << proof.error();
        EXPECT_EQ(proof->git_rules, c.expected);
    }
}

TEST_F(GeneratedProofTest, AnEnclosingRepositoryNeverAnswersForTheProject) {
    // The folder above tracks a lock file at the project's place; the
    // project's own ".git" is no repository.
    ASSERT_NO_FATAL_FAILURE(setup_git(dir_.path(), {"init", "-q"}));
    // Staging is enough, since a file in the index counts as tracked without a commit.
    ASSERT_NO_FATAL_FAILURE(setup_git(dir_.path(), {"add", "-f", "--", "app/pubspec.lock"}));
    fs::remove_all(project() + "/.git");
    fs::create_directory(project() + "/.git");
    auto proof = prove_generated(build());
    ASSERT_TRUE(proof.has_value()) << proof.error();
    // A git that searched upwards would reach the outer repository, whose index lists
    // app/pubspec.lock, and both checks would be true. The runner sets GIT_CEILING_DIRECTORIES to
    // the folder above the project, which ends the search before that.
    EXPECT_FALSE(proof->git_rules.tracked_lock_file);
    EXPECT_FALSE(proof->git_rules.tracked_query_succeeded);
}

TEST_F(GeneratedProofTest, TheRepositoryCannotMakeGitRunAProgram) {
    // The script creates this file when it runs, so a call of the monitor by git leaves a trace on
    // disk.
    const std::string marker = dir_ / "ran";
    const std::string program = dir_ / "monitor.sh";
    write_file(program, "#!/bin/sh\ntouch " + marker + "\necho\n", 0755);
    // Both settings land in the project's own .git/config, which git reads even with the global
    // and system files shut out. They are beaten only by the -c options on the runner's command
    // line, which rank higher.
    ASSERT_NO_FATAL_FAILURE(setup_git(project(), {"config", "core.fsmonitor", program}));
    ASSERT_NO_FATAL_FAILURE(setup_git(project(), {"config", "core.hooksPath", dir_.path()}));
    auto proof = prove_generated(build());
    ASSERT_TRUE(proof.has_value()) << proof.error();
    // Complete checks show that the queries really ran, so the missing marker below cannot be put
    // down to git having failed early.
    EXPECT_TRUE(proof->git_rules.complete());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GeneratedProofTest, RefusesWhatIsNoProvableBuildFolder) {
    struct Case {
        const char* name;
        std::function<std::string(FlutterProject&)> arrange;  // answers the folder to prove
        std::string refusal;
    };
    // Some rows capture this string by reference, so it has to outlive the table. The path holds
    // for every row because the temporary folder does not change.
    const std::string manifest = project() + "/pubspec.yaml";
    const std::vector<Case> cases = {
        {"Build",
         [](FlutterProject& p) {
             // The folder really exists, so the refusal comes from its name alone: neither another
             // letter case nor, in the next row, a longer name passes for build.
             fs::create_directory(p.project() + "/Build");
             return p.project() + "/Build";
         },
         "Not an exact build directory"},
        {"build2",
         [](FlutterProject& p) {
             fs::create_directory(p.project() + "/build2");
             return p.project() + "/build2";
         },
         "Not an exact build directory"},
        {"build is a file",
         [](FlutterProject& p) {
             fs::remove(p.build());
             write_file(p.build(), "x");
             return p.build();
         },
         "Unsafe build directory"},
        {"manifest is a link",
         [&](FlutterProject& p) {
             // The link leads to a valid manifest, so it is the link that is refused and not the
             // content.
             fs::rename(manifest, p.project() + "/real.yaml");
             fs::create_symlink("real.yaml", manifest);
             return p.build();
         },
         "Unsafe project evidence"},
        {"manifest is a FIFO",
         [&](FlutterProject& p) {
             // A plain open of a FIFO for reading would wait for a writer. The refusal text is the
             // one the link gets, not one about reading the manifest.
             fs::remove(manifest);
             ::mkfifo(manifest.c_str(), 0644);
             return p.build();
         },
         "Unsafe project evidence"},
        {"manifest is a folder",
         [&](FlutterProject& p) {
             // A folder gets past the check that stops the link and the FIFO. It is refused with
             // the text read_manifest gives for something that is not a regular file.
             fs::remove(manifest);
             fs::create_directory(manifest);
             return p.build();
         },
         "Flutter manifest is not a file"},
        {"manifest without the SDK",
         [&](FlutterProject& p) {
             write_file(manifest, "name: app\ndependencies:\n  http: any\n");
             return p.build();
         },
         "Not a Flutter project"},
        {"manifest one byte over the cap",
         [&](FlutterProject& p) {
             std::string text(kFlutterManifest);
             // kFlutterManifest is 52 bytes long, so kManifestLimit - 51 line feeds are added and
             // the total is one byte over the limit. The SDK entry stays intact, which leaves the
             // size as the only reason to refuse.
             text.append(kManifestLimit + 1 - text.size(), '\n');
             write_file(manifest, text);
             return p.build();
         },
         "Oversized Flutter manifest"},
        {"manifest not UTF-8",
         [&](FlutterProject& p) {
             // The byte 0xff occurs in no valid UTF-8 text. It stands in a comment after the
             // complete SDK entry, so finding the entry does not excuse the rest of the file.
             write_file(manifest, std::string(kFlutterManifest) + "# \xff\n");
             return p.build();
         },
         "stream did not contain valid UTF-8"},
        {"lock file is a folder",
         [](FlutterProject& p) {
             fs::remove(p.project() + "/pubspec.lock");
             fs::create_directory(p.project() + "/pubspec.lock");
             return p.build();
         },
         "Flutter project evidence changed or is unavailable"},
        {"no .git",
         [](FlutterProject& p) {
             // A .git that is missing altogether ends the proof with the system's error text,
             // whereas the empty .git folder in GitAnswersBecomeTheChecks only lowers checks.
             fs::remove_all(p.project() + "/.git");
             return p.build();
         },
         "No such file or directory (os error 2)"},
        {"a link above the build folder",
         [](FlutterProject& p) {
             // The path ends in build and reaches the real folder; it is refused because one of
             // its parents is a link.
             fs::create_directory_symlink(p.project(), p.project() + "-link");
             return p.project() + "-link/build";
         },
         "Unsafe ancestor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlutterProject::TearDown();
        fs::remove_all(project());
        // The link lies beside the project and so needs its own removal. remove_all deletes a
        // symbolic link itself and not the folder it leads to.
        fs::remove_all(project() + "-link");
        SetUp();
        const std::string folder = c.arrange(*this);
        auto proof = prove_generated(folder);
        ASSERT_FALSE(proof.has_value());
        EXPECT_EQ(proof.error(), c.refusal);
    }
}

TEST_F(GeneratedProofTest, AcceptsAManifestOfExactlyTheCap) {
    std::string text(kFlutterManifest);
    // Fills the text up to kManifestLimit bytes in all. Together with the row that is one byte
    // over, this pins the limit as inclusive.
    text.append(kManifestLimit - text.size(), '\n');
    write_file(project() + "/pubspec.yaml", text);
    auto proof = prove_generated(build());
    ASSERT_TRUE(proof.has_value()) << proof.error();
    EXPECT_TRUE(proof->git_rules.flutter_project);
}

// A manifest swapped for a FIFO after its identity was read: opened without
// blocking and refused by identity.
TEST(ManifestReading, AFifoSwappedInIsRefusedWithoutBlocking) {
    TempDir dir;
    const std::string manifest = dir / "pubspec.yaml";
    write_file(manifest, kFlutterManifest);
    // The identity is taken while the manifest is still a regular file. The read that follows
    // shows that this evidence is accepted as long as nothing is swapped.
    const auto evidence = ov_scan::read_identity(manifest).value();
    ASSERT_EQ(read_manifest(dir.path(), "pubspec.yaml", evidence).value(), kFlutterManifest);

    fs::remove(manifest);
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
    auto swapped = read_manifest(dir.path(), "pubspec.yaml", evidence);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), "Flutter manifest changed before reading");

    // Even with the FIFO's own identity, reading it does not wait for a writer.
    const auto fifo = ov_scan::read_identity(manifest).value();
    auto empty = read_manifest(dir.path(), "pubspec.yaml", fifo);
    ASSERT_FALSE(empty.has_value());
    // The identity matches this time, so the refusal comes from the check of the file type.
    EXPECT_EQ(empty.error(), "Flutter manifest is not a file");
}

TEST(ManifestReading, RefusesALinkInItsPlace) {
    TempDir dir;
    write_file(dir / "real.yaml", kFlutterManifest);
    // This is the identity of the link's target, so a read that followed the link would find a
    // match. The error expected below is Linux's ELOOP, which open gives for a link under
    // O_NOFOLLOW: the link is refused before any comparison.
    const auto evidence = ov_scan::read_identity(dir / "real.yaml").value();
    fs::create_symlink("real.yaml", dir / "pubspec.yaml");
    auto read = read_manifest(dir.path(), "pubspec.yaml", evidence);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Too many levels of symbolic links (os error 40)");
}

// Fake git programs, for the runner's deadlines and for changes made while
// the queries run.
class FakeGit : public FlutterProject {
protected:
    // Writes the script as an executable beside the project, where it survives the removal of the
    // project folder. The name is fixed, so a later call overwrites the earlier script.
    std::string install(const std::string& script) {
        const std::string program = dir_ / "git";
        write_file(program, "#!/bin/sh\n" + script, 0755);
        return program;
    }
};

TEST_F(FakeGit, AHangingGitIsKilledAtItsDeadline) {
    // exec turns the shell itself into sleep, so killing that one process also closes its output.
    // A sleep started as a child would live on and hold the output open, which is the case of the
    // next test.
    testing::ScopedGitProgram fake(install("exec sleep 30\n"));
    const auto started = std::chrono::steady_clock::now();
    auto proof = prove_generated(build());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error(), "Command cancelled or deadline exceeded");
    // The lower bound shows that git was given its time before being killed. The upper one lies
    // well below the 30 seconds after which the fake would have ended by itself.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the fake's own end";
}

TEST_F(FakeGit, OutputHeldOpenByADescendantFails) {
    // The shell exits at once with status 0, but the sleep in the background has inherited its
    // output and keeps it open for 30 seconds. A successful exit is therefore not enough for an
    // answer.
    testing::ScopedGitProgram fake(install("sleep 30 &\nexit 0\n"));
    auto proof = prove_generated(build());
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error(), "Command output did not close");
}

TEST_F(FakeGit, GitRunsWithTheFixedCommandLineAndEnvironment) {
    const std::string log = dir_ / "log";
    // The script logs one argument per line, then a line of dashes, then the sorted environment,
    // so the text can be split at a known place below.
    testing::ScopedGitProgram fake(install("for a in \"$@\"; do echo \"$a\"; done >> " + log + "\necho --- >> " + log +
                                           "\nenv | sort >> " + log + "\nexit 1\n"));
    auto answer = git(project(), {"ls-files", "-z", "--", "build"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // A non-zero exit is still an answer that carries its status, not an error. This is how a
    // failed query can end as a lowered check.
    EXPECT_EQ(answer->status, 1);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // sh adds PWD (and may add SHLVL, _) itself; every other name is ours.
    std::string expected =
        "--no-optional-locks\n-c\ncore.fsmonitor=false\n-c\ncore.hooksPath=/dev/null\n-c\n"
        "core.untrackedCache=false\n-C\n" +
        project() + "\nls-files\n-z\n--\nbuild\n---\n";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    const std::string env = text.substr(expected.size());
    for (const std::string& line :
         {"GIT_CEILING_DIRECTORIES=" + dir_.path(), std::string("GIT_CONFIG_GLOBAL=/dev/null"),
          std::string("GIT_CONFIG_NOSYSTEM=1"), std::string("HOME=/nonexistent"), std::string("LC_ALL=C"),
          std::string("PATH=/usr/bin:/bin"), std::string("PIP_CONFIG_FILE=/dev/null")}) {
        EXPECT_NE(env.find(line + "\n"), std::string::npos) << line;
    }
    std::istringstream lines(env);
    std::string line;
    std::size_t ours = 0;
    while (std::getline(lines, line))
        if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) ++ours;
    // The search above proves that the seven expected lines are there; the count proves that no
    // further variable was passed along.
    EXPECT_EQ(ours, 7u) << env;
}

TEST_F(FakeGit, RefusesAProjectPathThatIsNotUtf8) {
    // This folder is never created here, so the refusal comes from the bytes of the path and not
    // from the disk.
    auto answer = git("/tmp/\xff/app", {"ls-files"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Non UTF-8 project");
}

TEST_F(FakeGit, ChangesDuringTheQueriesAreRefused) {
    struct Case {
        const char* name;
        std::string action;
        std::string refusal;
    };
    // The fake exits with 0 and prints nothing, so its answers give no error of their own; the
    // refusals come from looking at the disk again. The first and third rows put a new folder at
    // the old path, so a check that the path merely exists would notice nothing.
    const std::vector<Case> cases = {
        {"build replaced", "mv " + build() + " " + project() + "/old && mkdir " + build(),
         "Build changed while proving Git eligibility"},
        {"lock file rewritten", "echo more >> " + project() + "/pubspec.lock", "Project changed during Git query"},
        {"project folder replaced", "mv " + project() + " " + project() + ".moved && mkdir -p " + build(),
         "Ancestor replaced or unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlutterProject::TearDown();
        fs::remove_all(project());
        fs::remove_all(project() + ".moved");
        // setup_git names /usr/bin/git itself, so building the project does not depend on the
        // fake.
        SetUp();
        // This marker lies outside the project and would outlast the row. Unless it is removed,
        // the next row's script would take its first query for a later one and change nothing.
        const std::string once = dir_ / "once";
        fs::remove(once);
        // The change happens during the first query only.
        testing::ScopedGitProgram fake(
            install("if [ ! -e " + once + " ]; then touch " + once + "; " + c.action + "; fi\nexit 0\n"));
        auto proof = prove_generated(build());
        ASSERT_FALSE(proof.has_value());
        EXPECT_EQ(proof.error(), c.refusal);
    }
}

}  // namespace
}  // namespace ov_ffi::policy_environment
