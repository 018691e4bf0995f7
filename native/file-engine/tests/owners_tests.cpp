/*
 * The tests check how the engine ties a cache or build folder to whatever owns or produced it.
 * Name matching runs on plain tables, while finding a tool runs on small scripts in a temporary
 * folder. Attaching a tool is followed through the engine's scan state and its event emitter,
 * which must receive the same edited finding. The git check runs twice: with scripted answers,
 * which pin the exact commands and error handling, and with real repositories, which show that
 * those commands give the right verdict.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// A name belongs to an installed identifier when it equals it or adds one accepted label, whose
// case does not matter: ".SHIPIT" matches while ".Extension" does not. Case does matter in the
// identifier part.
TEST(CacheOwner, TheNameOrTheIdentifierItExtendsByOneSuffix) {
    const TextSet installed{"com.example.app", "com.example.app.beta", "org.tool"};
    const struct {
        const char* name;
        const char* owner;  // nullptr: none
    } cases[] = {
        {"com.example.app", "com.example.app"},
        {"com.example.app.beta.ShipIt", "com.example.app.beta"},  // the longer one; A is no candidate
        {"com.example.app.ShipIt", "com.example.app"},
        {"com.example.app.SHIPIT", "com.example.app"},
        {"com.example.app.helper", "com.example.app"},
        {"com.example.app.Updater", "com.example.app"},
        {"com.example.app.Extension", nullptr},
        {"com.example.appShipIt", nullptr},
        {"com.example.app.x.ShipIt", nullptr},  // two labels after the owner
        {"COM.example.app.ShipIt", nullptr},    // the owner compares exactly
        {"org.tool.", nullptr},
        {".ShipIt", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto owner = OVMacEngine::cache_owner(c.name, installed);
        if (c.owner == nullptr)
            EXPECT_FALSE(owner.has_value()) << c.name;
        else
            EXPECT_EQ(owner.value_or("<none>"), c.owner) << c.name;
    }
    // With nothing installed, even a complete identifier has no owner.
    EXPECT_FALSE(OVMacEngine::cache_owner("com.example.app", {}).has_value());
}

// At least three non-empty labels are needed, so "com.example" fails and "com..example.app" still
// counts three. The first label must be a known one in lower case, later labels may hold capitals,
// digits and hyphens, and a last label that is a file extension rejects the name in either case.
TEST(LooksLikeBundleIdentifier, Table) {
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"com.example.app", true},
        {"Com.example.app", false},
        {"com.example.app.plist", false},
        {"com.example.app.PLIST", false},
        {"com.example", false},
        {"com..example.app", true},  // the empty label is dropped
        {".com.example.app.", true},
        {"com.exa_mple.app", false},
        {"com.ex-ample.App2", true},
        {"io.x.y", true},
        {"uk.example.app", false},
        {"com.example.caf\xc3\xa9", false},
        {"com.example.app.db", false},
        {"com.example.app.jpeg", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OVMacEngine::looks_like_bundle_identifier(c.name), c.expected) << c.name;
}

TEST(MakeToolPlan, TheFirstExecutableRegularFileInTheToolFolders) {
    TempDir dir;
    // The mode is set explicitly because a newly written file normally has no execute bit.
    auto program = [&](const std::string& relative, mode_t mode = 0755) {
        write_file(dir / relative, "#!/bin/sh\n");
        ::chmod((dir / relative).c_str(), mode);
    };
    // Both folders hold an npm, so the expected plan below shows that folder order decides.
    program("first/npm");
    program("second/npm");
    program("first/pip");  // never looked for
    program("second/python3");
    program("real/uv-0.4");
    stdfs::create_directories(dir / "first");
    // The plan must name the link's target, real/uv-0.4, and carry that file's identity rather
    // than the link's.
    stdfs::create_symlink(dir / "real/uv-0.4", dir / "first/uv");
    stdfs::create_directories(dir / "first/cargo");  // a folder is no tool
    program("second/cargo", 0644);                   // nor is a file without an execute bit
    OVMacEngine engine(dir / "home");
    engine.settings.tool_folders = {dir / "first", dir / "second"};

    // The cache path is copied into the plan as given; this test never creates it.
    const auto npm = engine.make_tool_plan("npm", dir / "home/.npm/_cacache");
    ASSERT_TRUE(npm.has_value());
    EXPECT_EQ(npm->kind, "npm");
    EXPECT_EQ(npm->executable, dir / "first/npm");
    EXPECT_EQ(npm->cache, dir / "home/.npm/_cacache");
    EXPECT_EQ(npm->executable_identity, OVIdentity::read(dir / "first/npm").value());

    // pip runs through python3: the kind stays "pip", but the executable is the interpreter, even
    // though an executable first/pip exists.
    const auto pip = engine.make_tool_plan("pip", dir / "home/Library/Caches/pip");
    ASSERT_TRUE(pip.has_value());
    EXPECT_EQ(pip->kind, "pip");
    EXPECT_EQ(pip->executable, dir / "second/python3");

    const auto uv = engine.make_tool_plan("uv", dir / "cache");
    ASSERT_TRUE(uv.has_value());
    EXPECT_EQ(uv->executable, dir / "real/uv-0.4");
    EXPECT_EQ(uv->executable_identity, OVIdentity::read(dir / "real/uv-0.4").value());

    // Joined to a tool folder, "../first/npm" would reach a real executable, so its refusal shows
    // that a name cannot act as a path. "cargo" fails on both candidates, a folder and a file with
    // mode 0644.
    for (const char* absent : {"cargo", "missing", "../first/npm", ""})
        EXPECT_FALSE(engine.make_tool_plan(absent, dir / "cache").has_value()) << absent;

    // Debian puts npm and python3 in /usr/bin, the last default folder.
    EXPECT_EQ(OVMacEngine(dir / "home").settings.tool_folders,
              (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
}

// Attaching rewrites action, recovery, reason and tool in the finding's JSON, and leaves other
// keys such as tier alone. The result is both stored under the finding's id and emitted.
TEST(AttachTool, SwitchesTheFindingToItsToolAndEmitsIt) {
    OVMacEngine engine("/h");
    engine.scan_state.scan_job = "scan";
    std::vector<nlohmann::json> events;
    engine.settings.emitter = [&](const nlohmann::json& e) { events.push_back(e); };
    const OVToolPlan plan{"npm", "/usr/bin/npm", "/h/.npm/_cacache", OVIdentity{1, 2, 0100755, 1, 3, 4, 5, 6, 7}};
    const OVSnapshot snapshot{OVIdentity{1, 9}, std::string(64, 'a'), 4096, 3};
    const OVFinding with_reason{
        "ID1",
        "/h/.npm/_cacache",
        snapshot,
        "com.x.y",
        {{"id", "ID1"}, {"action", "tool"}, {"recovery", "trash"}, {"reason", "npm cache."}, {"tier", "recommended"}}};
    engine.attach_tool(plan, with_reason);
    // The reason here is a number, not text. It counts as empty, so the emitted reason is just the
    // added sentence with its leading space.
    const OVFinding without_reason{"ID2", "/h/other", std::nullopt, std::nullopt, {{"id", "ID2"}, {"reason", 5}}};
    engine.attach_tool(plan, without_reason);

    ASSERT_EQ(events.size(), 2u);
    const nlohmann::json first{{"id", "ID1"},
                               {"action", "tool"},
                               {"recovery", "regenerates"},
                               {"reason", "npm cache. Cleanup uses the owning tool and cannot be restored from Trash."},
                               {"tier", "recommended"},
                               {"tool", "npm"}};
    EXPECT_EQ(events[0], (nlohmann::json{{"jobId", "scan"}, {"type", "finding"}, {"item", first}}));
    EXPECT_EQ(events[1]["item"]["reason"], " Cleanup uses the owning tool and cannot be restored from Trash.");
    // The stored JSON is the edited one, but path, snapshot and owner must come through unchanged.
    const auto& stored = engine.scan_state.findings.at("ID1");
    EXPECT_EQ(stored.json, first);
    EXPECT_EQ(stored.url, with_reason.url);
    EXPECT_EQ(stored.snapshot, snapshot);
    EXPECT_EQ(stored.owner, "com.x.y");
    EXPECT_EQ(engine.scan_state.tool_plans.at("ID1").executable, "/usr/bin/npm");
    EXPECT_TRUE(engine.scan_state.tool_plans.contains("ID2"));
}

TEST(GitProvesGenerated, RunsTheThreeCommandsWithTheCeilingAndPassesErrorsOn) {
    OVMacEngine engine("/h");
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };
    std::vector<Call> calls;
    std::vector<Result<CommandOutput>> answers;
    // Each command takes the next scripted answer. The list must hold at least one entry per
    // command run, because front() on an empty vector is undefined.
    engine.settings.command_runner = [&](const std::string& e, const std::vector<std::string>& a,
                                         const std::vector<std::string>& env) {
        calls.push_back({e, a, env});
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    // The last number is the count of output bytes: "pubspec.lock" and its newline make 13. It is
    // kept apart from the text so that output which cannot be decoded is still noticed.
    answers = {CommandOutput{0, "", 0}, CommandOutput{0, "", 0}, CommandOutput{0, "pubspec.lock\n", 13}};
    EXPECT_EQ(engine.git_proves_generated("/h/code/app/", "build").value(), true);
    ASSERT_EQ(calls.size(), 3u);
    // These options come before the subcommand, as git requires, and keep a repository's own
    // configuration from starting a file-system monitor or hooks during the check.
    const std::vector<std::string> base{"-c", "core.fsmonitor=false",     "-c", "core.untrackedCache=false",
                                        "-c", "core.hooksPath=/dev/null", "-C", "/h/code/app/"};
    auto with = [&](std::vector<std::string> tail) {
        auto all = base;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // Three facts make the proof, in this order: no tracked file lies under build, build is
    // ignored, and pubspec.lock is tracked.
    EXPECT_EQ(calls[0].arguments, with({"ls-files", "-z", "--", "build"}));
    EXPECT_EQ(calls[1].arguments, with({"check-ignore", "--quiet", "--", "build"}));
    EXPECT_EQ(calls[2].arguments, with({"ls-files", "--error-unmatch", "--", "pubspec.lock"}));
    for (const auto& call : calls) {
        EXPECT_EQ(call.executable, "/usr/bin/git");
        // The ceiling is the project's parent, also when the project path ends in a slash. Git may
        // use a repository in the project folder itself but does not search /h/code or above.
        EXPECT_EQ(call.environment, (std::vector<std::string>{"GIT_CEILING_DIRECTORIES=/h/code"}));
    }

    // Bytes that did not decode still mean a tracked file.
    answers = {CommandOutput{0, "", 12}, CommandOutput{0, "", 0}, CommandOutput{0, "", 0}};
    // Assigning a new list also drops any answers the previous call left unused.
    EXPECT_EQ(engine.git_proves_generated("/h/code/app", "build").value(), false);

    calls.clear();
    // The second command times out. The error must reach the caller as it is, since a plain false
    // would hide that the check never finished.
    answers = {CommandOutput{0, "", 0}, std::unexpected(Error(OVError{kCommandTimedOut})), CommandOutput{0, "", 0}};
    const auto failed = engine.git_proves_generated("/h/code/app", "build");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description(), kCommandTimedOut);
}

// Real repositories, one per outcome.
class GitRepositories : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "/usr/bin/git is missing";
    }
    // The name and email let a commit work on a machine without git configuration. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void git(const std::string& folder, std::vector<std::string> arguments) {
        std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@t", "-C", folder};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const auto result = run_command("/usr/bin/git", all);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        ASSERT_EQ(result->status, 0) << result->output;
    }
    // A Flutter-like project: pubspec.lock tracked, build/ ignored and holding output.
    std::string project(const std::string& name, bool ignore_build = true, bool track_lock = true) {
        const std::string root = dir_ / name;
        write_file(root + "/pubspec.lock", "lock");
        write_file(root + "/build/out.o", "o");
        write_file(root + "/.gitignore", ignore_build ? "build/\n" : "");
        // Files are added by name, so build/out.o stays untracked even when nothing ignores it.
        // The .gitignore is always committed, so there is something to commit when the lock file
        // is left out.
        git(root, {"init", "-q"});
        git(root, {"add", ".gitignore"});
        if (track_lock) git(root, {"add", "pubspec.lock"});
        git(root, {"commit", "-q", "-m", "start"});
        return root;
    }
    // Members are initialised in declaration order, so dir_ must stay above engine_, which takes
    // its home from it.
    TempDir dir_;
    OVMacEngine engine_{dir_ / "home"};
};

TEST_F(GitRepositories, EachOutcome) {
    const std::string proven = project("proven");
    const std::string tracked = project("tracked");
    // -f is needed because build/ is ignored. Staging is enough without a commit, since ls-files
    // reads the index.
    write_file(tracked + "/build/kept.txt", "k");
    git(tracked, {"add", "-f", "build/kept.txt"});
    const std::string odd = project("odd-name");
    // The byte 0xff is not valid UTF-8, so this is the real counterpart of the scripted answer
    // with bytes but no text.
    write_file(odd + "/build/caf\xff.txt", "k");
    git(odd, {"add", "-f", "build/caf\xff.txt"});
    const std::string not_ignored = project("not-ignored", false);
    const std::string no_lock = project("no-lock", true, false);
    // There is no repository here at all. That must give false rather than an error.
    write_file(dir_ / "plain/pubspec.lock", "lock");
    write_file(dir_ / "plain/build/out.o", "o");

    const struct {
        std::string root;
        bool expected;
    } cases[] = {
        {proven, true}, {tracked, false}, {odd, false}, {not_ignored, false}, {no_lock, false}, {dir_ / "plain", false},
    };
    for (const auto& c : cases) {
        const auto proved = engine_.git_proves_generated(c.root, "build");
        ASSERT_TRUE(proved.has_value()) << c.root << ": " << proved.error().description();
        EXPECT_EQ(*proved, c.expected) << c.root;
    }
}

TEST_F(GitRepositories, ARepositoryAboveTheProjectProvesNothing) {
    // The whole folder is one repository; the project is a plain folder inside it.
    const std::string outer = dir_ / "outer";
    write_file(outer + "/app/pubspec.lock", "lock");
    write_file(outer + "/app/build/out.o", "o");
    write_file(outer + "/.gitignore", "app/build/\n");
    git(outer, {"init", "-q"});
    git(outer, {"add", ".gitignore", "app/pubspec.lock"});
    git(outer, {"commit", "-q", "-m", "start"});
    // Without the ceiling git would find the outer repository from the project.
    const auto found = run_command("/usr/bin/git", {"-C", outer + "/app", "check-ignore", "--quiet", "--", "build"});
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->status, 0);
    // In the outer repository the lock file is tracked and build is ignored with nothing tracked
    // in it, so all three conditions would hold. Only the ceiling at the project's parent turns
    // the answer to false.
    EXPECT_EQ(engine_.git_proves_generated(outer + "/app", "build").value(), false);
}

}  // namespace
