/*
 * Tests check_active_processes, which holds back a cleanup while a tool that uses the path is
 * running. The fixture replaces the system listing with a shell script whose output and exit
 * status come from files written by list, and runs counts how often it was started. One test swaps
 * the script for a provider inside the process, and the last one uses /bin/ps with a real child.
 * Together they cover which paths ask at all, how the listing is read, and how its size and time
 * are bounded.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <thread>

#include <platform/process/process.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using namespace std::chrono_literals;
using ov_native::testing::process_ends;
using test_support::TempDir;
using ov_native::testing::text_of;
using ov_native::testing::write_file;

constexpr const char* kCannotVerify = "Could not verify active build processes";

// Must match the engine's message word for word, since complaint compares whole texts.
std::string running(const std::string& name) { return name + " is running. Stop related builds and scan again."; }

// The answer of the check: empty when it passed, else the error's text.
std::string complaint(const Result<void>& checked) { return checked ? std::string() : checked.error().description(); }

class ActiveProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // The script exits with 9 unless it is called with "-axo comm=", so a change of the
        // arguments shows up as a failed listing.
        engine.settings.process_listing_program = dir / "ps";
        // A stand-in listing: counts its runs, prints "listing", exits with "status".
        write_file(dir / "ps", "#!/bin/sh\n[ \"$1 $2\" = \"-axo comm=\" ] || exit 9\necho run >> '" + (dir / "runs") +
                                   "'\ncat '" + (dir / "listing") + "'\nexit $(cat '" + (dir / "status") + "')\n");
        ::chmod((dir / "ps").c_str(), 0700);
        // Both files the script reads must exist before the first check; this default is an empty
        // listing that succeeds.
        list("", 0);
    }

    void list(const std::string& output, int status) {
        write_file(dir / "listing", output);
        write_file(dir / "status", std::to_string(status));
    }

    // Each start appends one line to "runs", so the newlines are the count. Before the first start
    // there is no such file, and the tests expect 0 then.
    std::size_t runs() const {
        const std::string text = text_of(dir / "runs");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // Declared before the engine, which is built from its path, and so also removed after the
    // engine is gone.
    TempDir dir;
    OVMacEngine engine{dir.path()};
};

TEST_F(ActiveProcesses, TheLastMatchingRuleNamesTheToolsThatBlock) {
    const std::string home = dir.path();
    // A recorded build folder is matched as a folder: "build/ios/Runner" lies inside it, while
    // "build2" merely shares its first letters and passes.
    engine.scan_state.generated_roots = {home + "/code/app/build"};
    int provided = 0;
    // The provider reads this set by reference, so each case below can change what is running
    // without a new provider.
    TextSet names;
    engine.settings.process_provider = [&]() -> Result<TextSet> {
        ++provided;
        return names;
    };
    // An empty expectation can mean two things: no rule matches the path, or a rule matches but
    // its tools are not running. The count after the loop tells them apart. The "pipeline" case
    // shows that a marker may match the start of a folder's name.
    const struct {
        std::string path;
        TextSet running_names;
        std::string expected;  // empty: passes
    } cases[] = {
        {home + "/Library/Developer/Xcode/DerivedData/App-abc", {"Xcode", "zsh"}, running("Xcode")},
        {home + "/Library/Caches/org.swift.swiftpm", {"swift-frontend"}, running("swift-frontend")},
        {home + "/.gradle/caches", {"GradleDaemon"}, running("GradleDaemon")},
        // Rule 5 replaces rule 3: npm running does not hold this one back.
        {home + "/.npm/_cacache/pip-wheels", {"node", "npm"}, ""},
        {home + "/.npm/_cacache/pip-wheels", {"python3"}, running("python3")},
        {home + "/.npm/_cacache", {"node"}, running("node")},
        {home + "/.pub-cache/hosted", {"flutter"}, running("flutter")},
        {home + "/code/pipeline/cache", {"pip"}, running("pip")},
        {home + "/Library/Caches/uv-data", {"uv"}, running("uv")},
        {home + "/Library/Caches/CocoaPods", {"ruby"}, running("ruby")},
        {home + "/code/app/build", {"flutter"}, running("flutter")},
        {home + "/code/app/build/ios/Runner", {"clang"}, running("clang")},
        {home + "/code/app/build2", {"flutter"}, ""},
        // Rule 8 replaces rule 6.
        {"/opt/Homebrew/CocoaPods", {"pod"}, ""},
        {"/opt/Homebrew/CocoaPods", {"brew"}, running("brew")},
        // Markers are case-sensitive and need their slashes.
        {home + "/library/xcode/x", {"Xcode"}, ""},
        {home + "/code/Pipeline/x", {"pip"}, ""},
    };
    for (const auto& c : cases) {
        names = c.running_names;
        EXPECT_EQ(complaint(engine.check_active_processes(c.path)), c.expected) << c.path;
    }
    // Of the 17 cases, "build2", "/library/xcode/x" and "/code/Pipeline/x" match no rule, which
    // leaves 14 calls. The other cases that pass did ask, and found none of their tools.
    EXPECT_EQ(provided, static_cast<int>(std::size(cases)) - 3) << "only paths a rule matches ask";

    // Several matching tools: the first one listed is named.
    names = {"clang", "Xcode"};
    EXPECT_EQ(complaint(engine.check_active_processes(home + "/Library/Developer/Xcode/x")), running("Xcode"));

    // The provider's own error comes through unchanged instead of becoming kCannotVerify.
    engine.settings.process_provider = []() -> Result<TextSet> { return std::unexpected(OVError{"listing refused"}); };
    EXPECT_EQ(complaint(engine.check_active_processes(home + "/.gradle/caches")), "listing refused");
    EXPECT_EQ(runs(), 0u) << "a provider replaces the listing";
}

// The listing names tools that would block other paths, so passing here with no run shows that the
// path alone decided it.
TEST_F(ActiveProcesses, APathNoRuleMatchesNeverStartsTheListing) {
    list("Xcode\nnpm\npython3\n", 0);
    EXPECT_TRUE(engine.check_active_processes(dir / "Documents/report.pdf"));
    EXPECT_EQ(runs(), 0u);
    EXPECT_EQ(complaint(engine.check_active_processes(dir / ".npm/_cacache")), running("npm"));
    EXPECT_EQ(complaint(engine.check_active_processes(dir / ".npm/_cacache")), running("npm"));
    // The two checks of the same path give two runs: no answer is kept, because a tool may start
    // or stop between items.
    EXPECT_EQ(runs(), 2u) << "listed afresh for every matching item";
}

TEST_F(ActiveProcesses, ReadsTheListingLineByLine) {
    const std::string npm_cache = dir / ".npm/_cacache";
    // A failing status counts as unverified even when names were printed. Names are compared whole
    // after trimming blanks and cutting the folder, so "/usr/local/bin/node" is node, but "nodejs"
    // and "my npm" are no match. A last line without a newline still counts.
    const struct {
        std::string listing;
        int status;
        std::string expected;
    } cases[] = {
        {"", 1, kCannotVerify},
        {"launchd\nzsh\n", 1, kCannotVerify},
        {"", 0, ""},
        {"zsh\n/usr/local/bin/node\n", 0, running("node")},
        {"nodejs\nnpm-helper\nmy npm\n", 0, ""},
        {" \t npm\t \n", 0, running("npm")},
        {"\n\n \t\nzsh\r\nnpm", 0, running("npm")},
        {"zsh\nnode\nnpm\n", 0, running("node")},
        {"npm\n\xff\xfe\n", 0, ""},
        {"/opt/tools/npm/\n", 0, running("npm")},
    };
    for (const auto& c : cases) {
        list(c.listing, c.status);
        EXPECT_EQ(complaint(engine.check_active_processes(npm_cache)), c.expected) << ::testing::PrintToString(c.listing);
    }
}

TEST_F(ActiveProcesses, ABoundedListing) {
    const std::string npm_cache = dir / ".npm/_cacache";
    engine.settings.process_listing_cap = 64;
    // 63 letters and the newline make exactly 64 bytes; the next listing has 65.
    list(std::string(63, 'x') + "\n", 0);
    EXPECT_TRUE(engine.check_active_processes(npm_cache)) << "exactly at the cap";
    list(std::string(64, 'x') + "\n", 0);
    EXPECT_EQ(complaint(engine.check_active_processes(npm_cache)), kCannotVerify) << "one past it";

    // A listing that hangs ends at the deadline with its whole group. It
    // records both pids (each whole, through a rename) before it hangs; a busy
    // machine may reach the deadline before that, so the round is tried again
    // with a longer one, always far short of the listing's own 30 s.
    const std::string shell = dir / "shell", sleeper = dir / "sleep";
    // The script starts a background child and waits for it, so the check has two processes to
    // end. The child's pid is written last.
    write_file(dir / "ps", "#!/bin/sh\necho $$ > '" + shell + ".new'; mv '" + shell + ".new' '" + shell +
                               "'\nsleep 30 &\necho $! > '" + sleeper + ".new'; mv '" + sleeper + ".new' '" + sleeper +
                               "'\nwait\n");
    bool recorded = false;
    // The deadline doubles from 200 ms to 12.8 s, at most seven rounds, and stops doubling once
    // both pids were recorded.
    for (auto deadline = 200ms; !recorded && deadline <= 12800ms; deadline *= 2) {
        // Pids from an earlier round are removed, or a round that recorded nothing would seem to
        // have succeeded.
        std::filesystem::remove(shell);
        std::filesystem::remove(sleeper);
        engine.settings.process_listing_deadline = deadline;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(complaint(engine.check_active_processes(npm_cache)), kCannotVerify);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the listing's own end";
        // The sleeper's file appears after the shell's, so its presence means that both are there.
        recorded = std::filesystem::exists(sleeper);
        for (const std::string& file : {shell, sleeper}) {
            const std::string id = text_of(file);
            // echo ends the pid with a newline, which is cut: "4242\n" becomes "4242". An empty
            // text means this round ended before the pid was written.
            if (!id.empty()) EXPECT_TRUE(process_ends(id.substr(0, id.size() - 1))) << file << " still runs";
        }
    }
    EXPECT_TRUE(recorded) << "the listing never reached its hang";

    engine.settings.process_listing_program = dir / "absent";
    // A listing that cannot be started reports the system error itself, unlike one that starts and
    // then fails, which gives kCannotVerify.
    const auto failed = engine.check_active_processes(npm_cache);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().as<SystemError>(), nullptr) << failed.error().description();
    EXPECT_EQ(failed.error().as<SystemError>()->code, ENOENT);
}

TEST_F(ActiveProcesses, TheSystemListingSeesARunningTool) {
    if (::access("/bin/ps", X_OK) != 0 || ::access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no /bin/ps";
    engine.settings.process_listing_program = "/bin/ps";
    const std::string npm_cache = dir / ".npm/_cacache";
    // The listing shows a process by its program's file name, so a copy of sleep called "node"
    // passes for the tool without needing it installed.
    std::filesystem::copy_file("/bin/sleep", dir / "node");
    ::chmod((dir / "node").c_str(), 0700);
    platform::process::SpawnOptions options;
    options.program = dir / "node";
    // Should an assertion leave the test before the kill, the child still ends by itself after 30
    // seconds.
    options.arguments = {"30"};
    options.output = platform::process::Stdio::Null;
    auto node = platform::process::spawn(options);
    ASSERT_TRUE(node);
    EXPECT_EQ(complaint(engine.check_active_processes(npm_cache)), running("node"));
    node->kill();
    // Waiting reaps the child, so that it does not linger in the process list as an ended one.
    ASSERT_TRUE(node->wait());
    EXPECT_TRUE(engine.check_active_processes(dir / "Library/Caches/Homebrew/downloads"))
        << "neither brew nor ruby runs here";
}

}  // namespace
