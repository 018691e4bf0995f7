/*
 * Runs discover_flutter_projects over real folder trees in a temporary home and checks what it
 * leaves in the engine. Each test lays out folders, mostly with make_project, starts discovery,
 * then reads the findings, the progress events or scan_state.generated_roots. The first test
 * commits real repositories, so git's own answers decide between a recommended trash item and a
 * review guide. Two later tests install Unproven in place of the command runner, so that the
 * number of its calls shows how many outputs the search reached.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <platform/process/process.hpp>

#include "scanner_fixture.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::ScanFixture;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// These three sentences are compared word for word with the engine's findings and progress labels,
// so a change of wording there has to be made here too.
constexpr const char* kProven =
    "Flutter output is ignored by Git and contains no tracked files. Quit builds before cleanup. Packages and "
    "project sources remain; future builds regenerate this output.";
constexpr const char* kUnproven =
    "Generated output could not be verified against tracked files and ignore rules. Review through Flutter; "
    "automatic cleanup is unavailable.";
constexpr const char* kLimit = "Project discovery limit reached; choose a folder for additional projects";

// Both the lock file and the Flutter SDK entry are needed for a folder to count as a project. Each
// flag leaves out one output folder, and each output holds a file because an empty output yields
// no finding.
void make_project(const std::string& folder, bool with_build = true, bool with_dart_tool = true) {
    write_file(folder + "/pubspec.yaml", "name: app\ndependencies:\n  flutter:\n    sdk: flutter\n");
    write_file(folder + "/pubspec.lock", "packages: {}\n");
    if (with_build) write_file(folder + "/build/app.bin", "built");
    if (with_dart_tool) write_file(folder + "/.dart_tool/state", "tool");
}

// Runs git in `folder` with no configuration of this machine's.
void git(const std::string& home, const std::string& folder, std::vector<std::string> arguments) {
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/git";
    // A commit needs an identity, and none can come from the configuration files because HOME is
    // replaced and the system file is switched off below. `-C` makes git work in the project
    // without changing this process's own folder.
    options.arguments = {"-c", "user.name=Test", "-c", "user.email=test@example.com", "-C", folder};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin"};
    options.output = platform::process::Stdio::Null;
    auto result = platform::process::run(options, {.deadline = std::chrono::milliseconds(30'000)});
    // A fatal assertion in a helper leaves only the helper; the calling test carries on, and the
    // failure shows which git command it was.
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->status.status(), 0) << arguments.front();
}

// A runner that proves nothing, counting its calls.
struct Unproven {
    int calls = 0;
    void install(OVMacEngine& engine) {
        // The lambda keeps a pointer to this object, so the object must stay in place for as long
        // as the engine may run commands.
        engine.settings.command_runner = [this](const std::string&, const std::vector<std::string>&,
                                                const std::vector<std::string>&) -> Result<CommandOutput> {
            ++calls;
            return CommandOutput{128, "fatal: not a git repository", 27};
        };
    }
};

// A set hides order and repeats, which suits an order-free comparison; a repeated finding has to
// be caught by other means, such as the call count.
std::set<std::string> titles(const ScanFixture& f) {
    std::set<std::string> out;
    for (const auto& item : f.items()) out.insert(item["title"]);
    return out;
}

TEST(DiscoverFlutterProjects, GitProvesTheOutputOfARootThatIsAProject) {
    ScanFixture f;
    const std::string root = f.home + "/code/clean", tracked = f.home + "/code/tracked";
    // Both projects start out the same, with both outputs ignored and untracked, so the forced add
    // further down is the only thing that can make their verdicts differ.
    for (const auto& project : {root, tracked}) {
        make_project(project);
        write_file(project + "/.gitignore", "build/\n.dart_tool/\n");
        git(f.dir.path(), project, {"init", "-q"});
        git(f.dir.path(), project, {"add", "pubspec.yaml", "pubspec.lock", ".gitignore"});
    }
    make_project(root + "/packages/inner");  // inside a project: never searched
    // A tracked file inside build/ proves the folder is not only output.
    git(f.dir.path(), tracked, {"add", "-f", "build/app.bin"});
    for (const auto& project : {root, tracked}) git(f.dir.path(), project, {"commit", "-q", "-m", "init"});

    ASSERT_TRUE(f.engine.discover_flutter_projects("job", std::vector<std::string>{root, tracked}).has_value());
    const auto found = f.by_path();
    // Two projects with two outputs each. Had the search gone into packages/inner, its build and
    // .dart_tool would have made it six.
    ASSERT_EQ(found.size(), 4u);
    for (const char* name : {"build", ".dart_tool"}) {
        const auto& item = found.at(root + "/" + name);
        EXPECT_EQ(item["title"], std::string("clean: ") + name);
        EXPECT_EQ(item["category"], "Flutter build output");
        EXPECT_EQ(item["reason"], kProven);
        EXPECT_EQ(item["tier"], "recommended");
        EXPECT_EQ(item["action"], "trash");
    }
    EXPECT_EQ(found.at(tracked + "/build")["tier"], "review");
    EXPECT_EQ(found.at(tracked + "/build")["action"], "guide");
    EXPECT_EQ(found.at(tracked + "/build")["reason"], kUnproven);
    EXPECT_EQ(found.at(tracked + "/.dart_tool")["tier"], "recommended");
    // Only proven outputs enter this set: tracked/build is reported as a finding but stays out,
    // while its neighbour .dart_tool is judged by itself and goes in.
    EXPECT_EQ(f.engine.scan_state.generated_roots,
              (TextSet{root + "/.dart_tool", root + "/build", tracked + "/.dart_tool"}));
}

TEST(DiscoverFlutterProjects, OutsideARepositoryNothingIsProven) {
    ScanFixture f;
    const std::string project = f.home + "/Projects/loose";
    make_project(project);
    // Without a list of roots the engine searches its own default folders under home, and Projects
    // is one of them.
    ASSERT_TRUE(f.engine.discover_flutter_projects("job", std::nullopt).has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& [path, item] : found) {
        EXPECT_EQ(item["tier"], "review") << path;
        EXPECT_EQ(item["action"], "guide") << path;
        EXPECT_EQ(item["reason"], kUnproven) << path;
    }
    EXPECT_TRUE(f.engine.scan_state.generated_roots.empty());
}

TEST(DiscoverFlutterProjects, WhatCountsAsAProjectAndWhereTheSearchGoes) {
    ScanFixture f;
    Unproven runner;
    runner.install(f.engine);
    const std::string root = f.home + "/Development";
    // Not projects, searched further.
    write_file(root + "/no-lock/pubspec.yaml", "sdk: flutter\n");
    // The parent has a pubspec but no lock file, so it is not a project and the search goes on
    // into it and finds this one.
    make_project(root + "/no-lock/below");
    // Has a lock file and a build folder but no Flutter SDK entry, so its build/ must not be
    // reported.
    write_file(root + "/dart-only/pubspec.yaml", "name: cli\nenvironment:\n  sdk: '>=3.0.0'\n");
    write_file(root + "/dart-only/pubspec.lock", "");
    write_file(root + "/dart-only/build/x", "x");
    // The byte E9 followed by a line feed is not valid UTF-8. The folder is passed over although
    // its text has the SDK entry and a lock file lies beside it.
    write_file(root + "/latin1/pubspec.yaml", "name: caf\xE9\nsdk: flutter\n");
    write_file(root + "/latin1/pubspec.lock", "");
    write_file(root + "/latin1/build/x", "x");
    make_project(root + "/only-dart-tool", false, true);
    // Marks the depth limit: l1, l2, l3 and depth4 are levels one to four below the root, so
    // depth4 is found, while depth5 lies one level deeper and is not.
    make_project(root + "/l1/l2/l3/depth4");
    make_project(root + "/l1/l2/l3/x4/depth5");
    make_project(root + "/vendor/vendored");
    make_project(root + "/.hidden/secret");
    make_project(root + "/node_modules/module");
    make_project(f.dir / "elsewhere/linked");
    // The target is a complete project outside the root, so a finding titled "linked" would mean
    // that the search had followed a link.
    stdfs::create_directory_symlink(f.dir / "elsewhere/linked", root + "/linked");
    write_file(root + "/plain/readme", "r");

    ASSERT_TRUE(
        f.engine.discover_flutter_projects("job", std::vector<std::string>{root, f.home + "/missing"}).has_value());
    EXPECT_EQ(titles(f), (std::set<std::string>{"below: .dart_tool", "below: build", "depth4: .dart_tool",
                                                "depth4: build", "only-dart-tool: .dart_tool"}));
    // Five outputs are found, two each for below and depth4 and one for only-dart-tool, and 5 x 3
    // = 15. A higher count would reveal a skipped folder that was still asked about.
    EXPECT_EQ(runner.calls, 15);  // one proof of three git runs per output
    for (const auto& e : f.progress()) EXPECT_NE(e["label"], kLimit);
}

TEST(DiscoverFlutterProjects, ExaminesAtMostThreeThousandFoldersOverAllRoots) {
    ScanFixture f;
    Unproven runner;
    runner.install(f.engine);
    // 2,999 projects below the first root, each only a folder of links to
    // shared files (the tree is large): an empty output file is asked about
    // once and never becomes a finding.
    write_file(f.dir / "shared/pubspec.yaml", "environment:\n  flutter: any\n  sdk: flutter\n");
    write_file(f.dir / "shared/empty", "");
    const std::string root = f.home + "/code";
    for (int i = 0; i < 2999; ++i) {
        const std::string project = root + "/p" + std::to_string(i);
        stdfs::create_directories(project);
        stdfs::create_hard_link(f.dir / "shared/pubspec.yaml", project + "/pubspec.yaml");
        stdfs::create_hard_link(f.dir / "shared/empty", project + "/pubspec.lock");
        stdfs::create_hard_link(f.dir / "shared/empty", project + "/build");
    }
    // The last default root is itself a project: the 3,001st folder, then the 3,000th.
    make_project(f.home + "/Projects", true, false);
    const struct {
        const char* name;
        bool limited;
    } runs[] = {{"one past the limit", true}, {"at the limit", false}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        // Taking away one project moves every later folder up by one, so Projects becomes the
        // 3,000th folder and is still examined.
        if (!run.limited) stdfs::remove_all(root + "/p0");
        // Both runs share one engine, so findings, events and the call count of the first must be
        // cleared before the second is measured.
        f.engine.reset_scan("job");
        f.events.clear();
        runner.calls = 0;
        ASSERT_TRUE(f.engine.discover_flutter_projects("job", std::nullopt).has_value());
        // 3,000 folders examined either way: the first root and 2,999 projects.
        EXPECT_EQ(runner.calls, 3 * 2999);
        EXPECT_EQ(f.by_path().contains(f.home + "/Projects/build"), !run.limited);
        int limits = 0;
        for (const auto& e : f.progress()) limits += e["label"] == kLimit;
        EXPECT_EQ(limits, run.limited ? 1 : 0);
    }
}

TEST(DiscoverFlutterProjects, CancellationEndsTheSearch) {
    ScanFixture f;
    // The project would yield findings in a normal run, so the empty list below comes from the
    // cancel and not from an empty home.
    make_project(f.home + "/code/app");
    f.engine.cancel("job");
    const auto result = f.engine.discover_flutter_projects("job", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Cancelled");
    EXPECT_TRUE(f.items().empty());
}

}  // namespace
