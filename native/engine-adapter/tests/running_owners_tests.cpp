/*
 * Checks that a listing of running processes becomes a sorted list of distinct names, or is
 * refused whole with one reason. Text goes straight into parse; snapshot gets its text from a
 * shell script put in place of the process-status tool, then adds names found in application
 * bundles; observe reads a process table built from plain files and turns to the tool when there
 * is no table. The fixture keeps script and table in one temporary directory and overwrites them
 * from case to case. The closing tests use the real machine and skip where it lacks what they
 * need.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine_adapter/running_owners.hpp"
#include "test_support/temp_dir.hpp"

namespace owners = orvane_engine::OVRunningOwners;
namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// Builds a failed Result carrying the given reason, so a case table can hold name lists and
// refusals in the same column and compare both with one EXPECT_EQ.
ov_apple::Result<Names> refused(const char* reason) {
    return std::unexpected(ov_apple::Failure(ov_apple::OVAppleError::unavailable(reason)));
}

TEST(RunningOwners, ParsesEveryLineOrRefusesTheWhole) {
    struct Case {
        std::string name;
        std::string output;
        // A successful list is in byte order without repeats, so capitals come first: "Python3"
        // stands before "init".
        ov_apple::Result<Names> result;
    };
    // A name is what follows the last slash of the path. A versioned interpreter also adds its
    // shorter names: python3.11 gives python3 and python, while python2.7 adds no python2, and
    // ruby.2 or ruby3. add no ruby. Names may repeat but ids may not, and id 1 must be present.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. The NUL row passes
    // its length, 8, because a plain C string would end at the NUL and test a different text.
    const std::vector<Case> cases = {
        {"right-aligned ids", "    1 /sbin/launchd\n  321 /usr/libexec/logd\n", Names{"launchd", "logd"}},
        {"the first process under any name", "1 systemd\n", Names{"systemd"}},
        {"blanks inside a path", "1 init\n 7 /Applications/Some App.app/Contents/MacOS/Some App\n",
         Names{"Some App", "init"}},
        {"interpreters", "1 init\n2 python3.11\n3 python2.7\n4 python\n5 Python3\n6 python3-config\n",
         Names{"Python3", "init", "python", "python2.7", "python3", "python3-config", "python3.11"}},
        {"ruby", "1 init\n2 ruby\n3 /usr/bin/ruby3\n4 ruby3.2.1\n5 rubyx\n",
         Names{"init", "ruby", "ruby3", "ruby3.2.1", "rubyx"}},
        {"near interpreters", "1 init\n2 python3.\n3 python23\n4 python3.1a\n5 python3..1\n6 ruby.2\n7 ruby3.\n8 python3.12.1\n",
         Names{"init", "python", "python23", "python3", "python3.", "python3..1", "python3.12.1", "python3.1a", "ruby.2",
               "ruby3."}},
        {"one name for many processes", "1 init\n2 sh\n3 /bin/sh\n", Names{"init", "sh"}},
        {"trailing slashes and a lone slash", "1 init\n2 /opt/tool/\n3 /\n", Names{"/", "init", "tool"}},
        {"a tab and a wide space trimmed", "1\tinit\xE2\x80\x83\n", Names{"init"}},
        {"a plus sign on the id", "+1 init\n", Names{"init"}},
        {"empty", "", refused("process_snapshot_encoding_or_truncation")},
        {"no final line feed", "1 init", refused("process_snapshot_encoding_or_truncation")},
        {"not UTF-8", "1 in\xFFit\n", refused("process_snapshot_encoding_or_truncation")},
        {"a NUL", std::string("1 in\0it\n", 8), refused("process_snapshot_encoding_or_truncation")},
        {"an empty line", "1 init\n\n2 sh\n", refused("process_snapshot_malformed_or_duplicate")},
        {"one column", "1 init\n2\n", refused("process_snapshot_malformed_or_duplicate")},
        {"a repeated id", "1 init\n2 sh\n2 bash\n", refused("process_snapshot_malformed_or_duplicate")},
        {"a negative id", "1 init\n-2 sh\n", refused("process_snapshot_malformed_or_duplicate")},
        {"an id past the range", "1 init\n9223372036854775808 sh\n", refused("process_snapshot_malformed_or_duplicate")},
        {"a letter in the id", "1 init\n2a sh\n", refused("process_snapshot_malformed_or_duplicate")},
        {"a placeholder", "1 init\n2 (null)\n", refused("process_snapshot_unknown_executable")},
        {"a question mark", "1 init\n2 ??\n", refused("process_snapshot_unknown_executable")},
        {"no first process", "2 launchd\n3 sh\n", refused("process_snapshot_system_coverage_missing")},
    };
    for (const auto& c : cases) EXPECT_EQ(owners::parse(c.output), c.result) << c.name;
}

// Fake tools: shell scripts that stand in for the process-status tool.
class Snapshot : public ::testing::Test {
protected:
    test_support::TempDir dir_{"tw-owners"};  // first made, last gone

    // Leaves the process table present but empty, so a snapshot finds no applications to merge
    // unless the test adds entries itself.
    void SetUp() override {
        dir = dir_.path();
        stdfs::create_directories(dir + "/proc");
    }

    // A generous deadline by default: piping 4 MiB through a shell takes far
    // longer than 300 ms on a loaded machine; the deadline test sets its own.
    owners::Settings tool(const std::string& body, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        // The path is the same for each call, so a new script replaces the last one, and settings
        // returned earlier would then run the new body.
        const std::string path = dir + "/ps";
        // The stream is a temporary that closes at the end of this statement. The script is
        // therefore whole on disk, and no longer open for writing, before anything tries to
        // execute it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        stdfs::permissions(path, stdfs::perms::owner_all);
        return owners::Settings{path, dir + "/proc", deadline, std::chrono::milliseconds(100)};
    }
    // Writes the bytes unchanged and returns the full path, ready to be put into a script. Parent
    // directories must exist already, because the stream does not create them and the failure
    // would go unreported here.
    std::string file(const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    }

    std::string dir;
};

TEST_F(Snapshot, AcceptsOnlyAWholeCleanRun) {
    // Two bytes for the id and blank, the cap less 3 for the name and one for the line feed add up
    // to exactly the cap. The next text has one more letter and so is the smallest that must be
    // refused.
    const std::string full = "1 " + std::string(owners::kOutputCap - 3, 'a') + "\n";
    const std::string over = "1 " + std::string(owners::kOutputCap - 2, 'a') + "\n";
    struct Case {
        std::string name;
        std::string body;
        ov_apple::Result<Names> result;
    };
    // The first script tests its own arguments and environment: LC_ALL and LANG joined must read
    // "CC", and a mismatch ends the && chain with a failing status and no output, which is
    // refused. The next failures print a valid listing first, so the refusal must come from the
    // extra byte on standard error, the exit status or the signal. The last row exits cleanly,
    // which shows that the output is still parsed and that the parser's own reason comes back.
    const std::vector<Case> cases = {
        {"its arguments and environment", R"([ "$*" = "-A -o pid= -o comm=" ] && [ "$LC_ALL$LANG" = CC ] && [ "$PATH" = /usr/bin:/bin ] && printf '1 init\n 2 /bin/sh\n')",
         Names{"init", "sh"}},
        {"exactly the cap", "cat " + file("full", full), Names{std::string(owners::kOutputCap - 3, 'a')}},
        {"a byte over the cap", "cat " + file("over", over), refused("process_snapshot_failed_or_truncated")},
        {"one byte on standard error", "printf '1 init\\n'; printf x >&2", refused("process_snapshot_failed_or_truncated")},
        {"a failing status", "printf '1 init\\n'; exit 1", refused("process_snapshot_failed_or_truncated")},
        {"killed by a signal", "printf '1 init\\n'; kill -9 $$", refused("process_snapshot_failed_or_truncated")},
        {"a bad listing", "printf '2 sh\\n'", refused("process_snapshot_system_coverage_missing")},
    };
    for (const auto& c : cases) EXPECT_EQ(owners::snapshot(tool(c.body)), c.result) << c.name;

    // Starts from settings that work and changes just the path, so the missing program is the sole
    // cause. Failing to start has its own reason, distinct from a tool that ran and failed.
    owners::Settings missing = tool("");
    missing.ps_path = dir + "/nothing";
    EXPECT_EQ(owners::snapshot(missing), refused("process_snapshot_could_not_start"));
}

TEST_F(Snapshot, MergesTheRunningApplicationsNamesAndIdentifiers) {
    stdfs::create_directories(dir + "/Notes.app/Contents");
    file("Notes.app/Contents/Info.plist",
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.notes</string>"
         "<key>CFBundleDisplayName</key><string>Notes Pro</string></dict></plist>");
    stdfs::create_directories(dir + "/proc/42");
    // The link dangles, as no MacOS directory was made. The bundle has to be found from the text
    // of the link, and its Info.plist then supplies the display name and identifier expected
    // below.
    stdfs::create_symlink(dir + "/Notes.app/Contents/MacOS/Notes", dir + "/proc/42/exe");
    EXPECT_EQ(owners::snapshot(tool("printf '1 init\\n42 Notes\\n'")), (Names{"Notes", "Notes Pro", "com.x.notes", "init"}));
    // Nothing is merged into a refused listing.
    EXPECT_EQ(owners::snapshot(tool("printf '42 Notes\\n'")), refused("process_snapshot_system_coverage_missing"));
}

TEST_F(Snapshot, AHangingToolIsKilledAtTheDeadline) {
    const std::string pid_file = dir + "/pid";
    // Whether the process has ended (gone, or a zombie left to its new parent),
    // waited for generously: a busy machine reaps slowly.
    const auto ends = [](int pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            // The state letter follows the name's closing parenthesis, as in "42 (sleep) Z 1". A
            // read that fails means the entry has gone, which counts as ended too.
            if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The tool records its pid (whole, through a rename) before it hangs; a
    // busy machine may reach the deadline before that, so the round is tried
    // again with a longer one, always far short of the tool's own 30 s.
    bool recorded = false;
    // The deadlines run 300, 600, 1200, 2400, 4800 and 9600 ms; the next, 19200, is past the
    // limit, so there are at most six rounds.
    for (auto deadline = std::chrono::milliseconds(300); !recorded && deadline <= std::chrono::seconds(10);
         deadline *= 2) {
        // Clears what an earlier round may have left, so that a pid read below belongs to this
        // round's tool.
        stdfs::remove(pid_file);
        // exec makes sleep take over the shell's process and keep its pid. Without it the recorded
        // pid would be the shell's, and a sleep left running as its child would go unnoticed.
        const auto settings =
            tool("echo $$ > " + pid_file + ".new; mv " + pid_file + ".new " + pid_file + "; exec sleep 30", deadline);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(owners::snapshot(settings), refused("process_snapshot_deadline_exceeded"));
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the refusal came from waiting out the deadline, the upper one
        // that the call did not sit until sleep ended by itself.
        EXPECT_GE(took, settings.deadline);
        EXPECT_LT(took, std::chrono::seconds(30)) << "waited for the tool's own end";
        std::ifstream in(pid_file);
        int pid = 0;
        // A missing or unreadable file leaves pid at 0, so the round counts as not recorded and a
        // longer deadline is tried.
        recorded = static_cast<bool>(in >> pid) && pid > 0;
        if (recorded) EXPECT_TRUE(ends(pid)) << "the tool survived";
    }
    // Without this the test could pass with the kill unchecked, if no round got as far as writing
    // a pid.
    EXPECT_TRUE(recorded) << "the tool never reached its hang";
}

// A process of a fake table: no name when its comm file is gone, as for a
// process that ended while the table was read; no executable when its link
// cannot be read, as for a kernel thread.
struct TableProcess {
    // Text rather than a number, since the table may also hold entries such as "self", which must
    // be ignored.
    std::string number;
    // An empty string still makes a comm file holding a bare line feed; nullopt makes none. The
    // two have different outcomes: the first needs a program to name it, the second is passed
    // over.
    std::optional<std::string> name;
    std::optional<std::string> executable = std::nullopt;
};
using Table = std::vector<TableProcess>;

// Replaces the whole table, so no process of an earlier case remains. Anything added under proc by
// hand must come after this call.
void table(const std::string& proc, const Table& processes) {
    stdfs::remove_all(proc);
    stdfs::create_directories(proc);
    for (const auto& [number, name, executable] : processes) {
        stdfs::create_directories(proc + "/" + number);
        if (name) std::ofstream(proc + "/" + number + "/comm", std::ios::binary) << *name << "\n";
        // The target need not exist, so a row can give any link text, including the " (deleted)"
        // that Linux appends for a removed program.
        if (executable) stdfs::create_symlink(*executable, proc + "/" + number + "/exe");
    }
}

TEST_F(Snapshot, TheProcessTableReadDirectlyGivesTheToolsNames) {
    struct Case {
        std::string name;
        Table processes;
        ov_apple::Result<Names> result;
    };
    const std::vector<Case> cases = {
        {"names and interpreters", {{"1", "systemd"}, {"20", "python3.11"}, {"21", "ruby3"}, {"22", "bash"}, {"23", "bash"}},
         Names{"bash", "python", "python3", "python3.11", "ruby", "ruby3", "systemd"}},
        // As the tool prints them in the C locale.
        {"control and non-ASCII bytes", {{"1", "init"}, {"30", "a\x01" "b\x7f"}, {"31", "sl\xC3\xA9" "ep x"}},
         Names{"a.b.", "init", "sl??ep x"}},
        {"a kernel thread's name with slashes", {{"1", "init"}, {"40", "kworker/2:0H-kblockd"}}, Names{"2:0H-kblockd", "init"}},
        {"a process that ended meanwhile", {{"1", "init"}, {"50", std::nullopt}, {"self", "init2"}}, Names{"init"}},
        {"no first process", {{"2", "kthreadd"}}, refused("process_snapshot_system_coverage_missing")},
        {"an unknown name, its program unreadable", {{"1", "init"}, {"60", "?"}}, refused("process_snapshot_unknown_executable")},
        {"an empty table", {}, refused("process_snapshot_encoding_or_truncation")},
        // A short name that says nothing is replaced by the program's.
        {"unknown names named by their programs",
         {{"1", "init"},
          {"70", "?", "/usr/bin/editor"},
          {"71", "-", "/opt/x/tool"},
          {"72", "", "/usr/bin/python3.11"},
          {"73", "   ", "/bin/sleep"},
          {"74", "\xC3\xA9", "/usr/lib/app/helper (deleted)"},
          {"75", "\xE4\xB8\x8B", "/opt/Some App/Some App"},
          {"76", " ?? ", "/usr/bin/caf\xC3\xA9"},
          {"77", "<unknown>", "/usr/bin/ruby3.2"},
          {"78", "(null)", "/usr/bin/x (deleted) (deleted)"}},
         Names{"Some App", "caf??", "editor", "helper", "init", "python", "python3", "python3.11", "ruby", "ruby3.2",
               "sleep", "tool", "x (deleted)"}},
        {"a known name kept beside its program", {{"1", "init", "/sbin/init"}, {"80", "bash", "/usr/bin/bash5"}},
         Names{"bash", "init"}},
        {"a program whose own name is unknown", {{"1", "init"}, {"81", "?", "/tmp/\xC3\xA9"}},
         refused("process_snapshot_unknown_executable")},
        {"a program named only by a placeholder", {{"1", "init"}, {"82", "-", "/tmp/x/- (deleted)"}},
         refused("process_snapshot_unknown_executable")},
        {"an empty name and no program", {{"1", "init"}, {"83", ""}},
         refused("process_snapshot_malformed_or_duplicate")},
    };
    // The tool would fail every case: only the table is read.
    const auto settings = tool("exit 1");
    // The settings hold the table's path, not its content, so they serve all rows while the table
    // is rebuilt. Had the tool been asked, its reason would be
    // process_snapshot_failed_or_truncated, which no row expects.
    for (const auto& c : cases) {
        table(dir + "/proc", c.processes);
        const auto names = owners::observe(settings);
        EXPECT_EQ(names, c.result) << c.name << ": "
                                   << (names ? testing::PrintToString(*names) : ov_apple::description(names.error()));
    }
}

TEST_F(Snapshot, TheProcessTableMergesApplicationsAndFallsBackToTheTool) {
    stdfs::create_directories(dir + "/Notes.app/Contents");
    file("Notes.app/Contents/Info.plist",
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.notes</string>"
         "<key>CFBundleName</key><string>Notes</string></dict></plist>");
    // Must precede the link below, since it deletes the directory the link goes into.
    table(dir + "/proc", {{"1", "init"}, {"42", "Notes"}});
    stdfs::create_symlink(dir + "/Notes.app/Contents/MacOS/Notes", dir + "/proc/42/exe");
    EXPECT_EQ(owners::observe(tool("exit 1")), (Names{"Notes", "com.x.notes", "init"}));
    // No table to read: the tool's listing.
    auto settings = tool("printf '1 launchd\\n'");
    // A table root that does not exist is what sends observe to the tool.
    settings.proc_root = dir + "/none";
    EXPECT_EQ(owners::observe(settings), (Names{"launchd"}));
}

// The tool's listing is refused whole while any program on the machine runs
// a process named "?" or the like; that is the tool's rule, not a fault here.
bool refused_for_a_nameless_process(const ov_apple::Result<Names>& listed) {
    // Matches this one reason, so that callers skip for it while other failures still fail the
    // test.
    return !listed && listed == refused("process_snapshot_unknown_executable");
}

TEST(RunningOwnersOnThisMachine, TheProcessTableSeesAProgramFromItsStartToItsEnd) {
    if (!stdfs::exists("/proc/1/comm")) GTEST_SKIP() << "no process table";
    test_support::TempDir dir("tw-owners-live");
    // A name no other process has, within the kernel's 15 bytes.
    const std::string name = "tw" + std::to_string(::getpid() % 100000) + "owner";
    // Linux takes a process's short name from the file it executes, not from its first argument,
    // so sleep has to be copied under the wanted name. With pid 1234567 that is "tw34567owner", 12
    // bytes.
    stdfs::copy_file("/bin/sleep", dir.path() + "/" + name);
    stdfs::permissions(dir.path() + "/" + name, stdfs::perms::owner_all);
    // The binary search relies on the names being sorted. A refused observation is reported as a
    // failure and also counts as not seen.
    const auto has = [&] {
        auto names = owners::observe();
        EXPECT_TRUE(names.has_value());
        return names && std::ranges::binary_search(*names, name);
    };
    EXPECT_FALSE(has());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Until exec succeeds the child is a copy of the test program. If exec fails, _exit ends it
    // without running the test program's exit handlers or flushing its buffers a second time.
    if (child == 0) {
        ::execl((dir.path() + "/" + name).c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The exec may not have happened yet on a loaded machine.
    bool seen = false;
    // Allows 500 pauses of 10 ms, about 5 seconds besides the reading itself.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = has();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT rather than ASSERT, so that the test goes on to kill and reap the child.
    EXPECT_TRUE(seen);
    // The tool names it as the table does.
    if (stdfs::exists("/bin/ps")) {
        const auto listed = owners::snapshot();
        // GTEST_SKIP returns from the test, so the child has to be killed and reaped here first.
        if (refused_for_a_nameless_process(listed)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            GTEST_SKIP() << "another program runs a process the tool cannot name";
        }
        ASSERT_TRUE(listed.has_value());
        EXPECT_TRUE(std::ranges::binary_search(*listed, name));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Holds because waitpid came first: a killed child stays in the table as a zombie until its
    // parent collects it.
    EXPECT_FALSE(has());
}

TEST(RunningOwnersOnThisMachine, TheRealToolCoversTheFirstProcess) {
    if (!stdfs::exists("/bin/ps")) GTEST_SKIP() << "no /bin/ps";
    const auto names = owners::snapshot();
    if (refused_for_a_nameless_process(names)) GTEST_SKIP() << "another program runs a process the tool cannot name";
    // The streamed part runs only when the assertion fails, so error() is not called on a result
    // that holds names.
    ASSERT_TRUE(names.has_value()) << ov_apple::description(names.error());
    EXPECT_TRUE(std::ranges::is_sorted(*names));
    EXPECT_FALSE(names->empty());
}

}  // namespace
