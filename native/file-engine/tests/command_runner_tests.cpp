/*
 * Runs real programs, mostly short /bin/sh scripts, through run_command and checks what comes
 * back: exit status, captured text, byte count, or the error. Most tests go through the fixture's
 * shell(), which points the runner's output file at the fixture's own temporary folder, so finding
 * that folder empty afterwards proves the output file was removed. Two tests change this process's
 * environment, which all tests in the binary share, and put it back before they end. The timing
 * tests use a lower bound to show a deadline was waited out and a generous upper bound to show the
 * child was not waited for.
 */
#include <ov_native/command_runner.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using namespace std::chrono_literals;
using test_support::TempDir;
namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture object for every test, so dir_ starts out empty and no test sees
// files left by another.
class CommandRunnerTest : public ::testing::Test {
protected:
    // The folder is filled in only when the caller left it empty. The deadline test relies on this
    // to send the output file to a subfolder while its pid files stay in dir_.
    Result<CommandOutput> shell(const std::string& script, CommandOptions options = {}) {
        if (options.temporary_folder.empty()) options.temporary_folder = dir_.path();
        return run_command("/bin/sh", {"-c", script}, options);
    }
    bool folder_empty() const { return stdfs::is_empty(dir_.path()); }
    TempDir dir_;
};

using ov_native::testing::text_of;
using ov_native::testing::process_ends;

// "600 orvane-tool-XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX\n": upper-case hex,
// version 4, variant 8 to B.
bool private_uuid_line(const std::string& line) {
    const std::string head = "600 orvane-tool-";
    // 37 is the 36 characters of the UUID plus the newline. The prefix test comes first, so back()
    // is not reached with an empty line, and the exact length also rejects a listing of more than
    // one file.
    if (!line.starts_with(head) || line.size() != head.size() + 37 || line.back() != '\n') return false;
    const std::string uuid = line.substr(head.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, which puts them at
        // 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds
    // the variant.
    return uuid[14] == '4' && std::string_view("89AB").find(uuid[19]) != std::string_view::npos;
}

TEST_F(CommandRunnerTest, StatusAndOutputOfAProgramThatFails) {
    // A program that runs and exits non-zero is a successful result carrying that status. Error
    // results are for a command that could not be started or ran out of time.
    const auto result = shell("printf error; exit 1");
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(result->output, "error");
    EXPECT_TRUE(folder_empty());
}

TEST_F(CommandRunnerTest, BothStreamsArriveInOneTextInWriteOrder) {
    const auto result = shell("echo out; echo err >&2; echo out2");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    // Capturing the streams separately and joining them afterwards would put err before out or
    // after out2, so this exact text shows that the write order was kept.
    EXPECT_EQ(result->output, "out\nerr\nout2\n");
}

TEST_F(CommandRunnerTest, KeepsAtMost65536BytesOfValidText) {
    struct Case {
        std::string script;
        std::size_t size;  // of the text answered
    };
    // The scripts turn NUL bytes into the letter a to reach exact sizes around the limit. 65,535
    // letters plus a two-byte character make 65,537 bytes, so the cut leaves half a character and
    // the whole text is dropped; with 65,534 letters the character ends exactly at 65,536 and
    // stays. The last case is a byte that cannot occur in UTF-8 at all.
    const Case cases[] = {
        {"head -c 70000 /dev/zero | tr '\\0' a", 65'536},
        {"head -c 65536 /dev/zero | tr '\\0' a", 65'536},
        {"head -c 65535 /dev/zero | tr '\\0' a", 65'535},
        // A two-byte character cut at the limit makes the text invalid.
        {"head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251'", 0},
        {"head -c 65534 /dev/zero | tr '\\0' a; printf '\\303\\251'", 65'536},
        {"printf '\\377'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = shell(c.script);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(result->output.size(), c.size);
        // Output beyond the limit is dropped without harming the child, which still finishes with
        // status 0.
        EXPECT_EQ(result->status, 0);
    }
    EXPECT_TRUE(folder_empty());
}

TEST_F(CommandRunnerTest, ChildSeesOnlyTheAllowListedEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // The values are copied into strings because the setenv calls below may invalidate the
    // pointers that getenv returned.
    std::vector<Saved> saved;
    for (const char* name : {"PATH", "GIT_DIR", "NODE_OPTIONS", "LC_ALL", "HOME", "TMPDIR"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::setenv("PATH", "/nonexistent/bin", 1);
    ::setenv("GIT_DIR", "/elsewhere/.git", 1);
    ::setenv("NODE_OPTIONS", "--require /tmp/evil.js", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    // No options are passed, so the output folder comes from the TMPDIR set above.
    const auto result = run_command("/usr/bin/env", {});
    // Restoring comes before the first ASSERT, since a failing ASSERT returns from the test at
    // once and would leave the changed variables to later tests.
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name, s.value->c_str(), 1);
        else
            ::unsetenv(s.name);
    }
    ASSERT_TRUE(result.has_value()) << result.error().description();
    std::vector<std::string> lines;
    std::istringstream in(result->output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    // GIT_DIR and NODE_OPTIONS must be missing, and PATH must be the runner's fixed list, not the
    // value set above. HOME, LC_ALL and TMPDIR pass through with the test's values.
    std::vector<std::string> expected{"GIT_CONFIG_GLOBAL=/dev/null",
                                      "GIT_CONFIG_NOSYSTEM=1",
                                      "HOME=" + dir_.path(),
                                      "LC_ALL=C.UTF-8",
                                      "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                      "PIP_DISABLE_PIP_VERSION_CHECK=1",
                                      "TMPDIR=" + dir_.path(),
                                      "UV_NO_PROGRESS=1"};
    // These depend on the machine running the test, so they are expected only when set here.
    for (const char* optional : {"LANG", "USER"})
        if (const char* value = std::getenv(optional)) expected.push_back(std::string(optional) + "=" + value);
    // Other LC_ variables pass through too. LC_ALL is left out because the list already holds the
    // value the child saw, while the environment now holds the restored one.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string_view(*entry).starts_with("LC_") && !std::string_view(*entry).starts_with("LC_ALL="))
            expected.emplace_back(*entry);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(folder_empty());  // the default folder was $TMPDIR
}

TEST_F(CommandRunnerTest, ExtraVariablesAreAddedAndReplaceTheirNamesakes) {
    CommandOptions options;
    options.environment = {"GIT_CEILING_DIRECTORIES=/h/code", "UV_NO_PROGRESS=0"};
    const auto result =
        shell("echo \"$GIT_CEILING_DIRECTORIES|$UV_NO_PROGRESS\"; env | grep -c '^UV_NO_PROGRESS='", options);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    // The count of 1 on the second line shows that the default UV_NO_PROGRESS entry was replaced
    // and not merely followed by a second one.
    EXPECT_EQ(result->output, "/h/code|0\n1\n");
    EXPECT_EQ(result->output_bytes, result->output.size());
}

TEST_F(CommandRunnerTest, OutputThatIsNotUtf8IsEmptyButCounted) {
    const auto result = shell("printf 'caf\\377'");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, "");
    // Three letters and the invalid byte make 4: the count covers what the child wrote, not the
    // text that was kept.
    EXPECT_EQ(result->output_bytes, 4u);
}

TEST_F(CommandRunnerTest, TheOutputFileIsPrivateAndNamedByAnUpperCaseUuid) {
    // The child lists the folder while its own output file is in it.
    const auto listed = shell("cd '" + dir_.path() + "' && stat -c '%a %n' *");
    ASSERT_TRUE(listed.has_value());
    // The shell expands the star to the output file alone, as the folder holds nothing else, so
    // the listing is a single line with its mode and name.
    EXPECT_TRUE(private_uuid_line(listed->output)) << listed->output;
    EXPECT_TRUE(folder_empty());
}

TEST_F(CommandRunnerTest, AtTheDeadlineTheChildAndItsGroupAreEnded) {
    const std::string child_pid = dir_ / "child.pid";
    const std::string grandchild_pid = dir_ / "grandchild.pid";
    CommandOptions options;
    // The output file gets its own subfolder, so the emptiness check below is not disturbed by the
    // pid files in dir_.
    options.temporary_folder = dir_ / "out";
    stdfs::create_directory(options.temporary_folder);
    // The child records both pids (each whole, through a rename) before it
    // hangs; a busy machine may reach the deadline before that, so the round
    // is tried again with a longer one.
    const std::string script = "echo $$ > '" + child_pid + ".new'; mv '" + child_pid + ".new' '" + child_pid +
                               "'; sleep 200 & echo $! > '" + grandchild_pid + ".new'; mv '" + grandchild_pid +
                               ".new' '" + grandchild_pid + "'; exec sleep 200";
    bool recorded = false;
    // The deadlines run 1, 2, 4, 8 and 16 seconds, and the loop stops after the first round in
    // which the pids were recorded.
    for (auto deadline = 1000ms; !recorded && deadline <= 16s; deadline *= 2) {
        // A pid left from an earlier round could by now belong to an unrelated process.
        stdfs::remove(child_pid);
        stdfs::remove(grandchild_pid);
        options.deadline = deadline;
        const auto started = std::chrono::steady_clock::now();
        const auto result = shell(script, options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().as<OVError>(), nullptr);
        EXPECT_EQ(result.error().description(), "Cleanup tool timed out. Inspect the cache before retrying.");
        EXPECT_GE(took, deadline);
        EXPECT_LT(took, 100s) << "waited for the child's own end";
        EXPECT_TRUE(stdfs::is_empty(options.temporary_folder));
        // The grandchild's file is written last, so its presence means both pids were recorded.
        recorded = stdfs::exists(grandchild_pid);
        for (const auto& file : {child_pid, grandchild_pid}) {
            std::string pid = text_of(file);
            if (pid.empty()) continue;
            // Drops the newline that echo wrote after the pid.
            pid.pop_back();
            EXPECT_TRUE(process_ends(pid)) << file << " " << pid;
        }
    }
    EXPECT_TRUE(recorded) << "the child never reached its hang";
}

TEST_F(CommandRunnerTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
    const auto started = std::chrono::steady_clock::now();
    CommandOptions options;
    options.deadline = 200ms;
    options.terminate_grace = 300ms;
    // The sleeps inherit the ignored signal from the shell, so neither the loop nor its children
    // end on SIGTERM.
    const auto result = shell("trap '' TERM; while :; do sleep 0.05; done", options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), kCommandTimedOut);
    // 200 ms of deadline plus 300 ms of grace: ending sooner would mean the kill did not wait for
    // the grace.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 60s) << "the child never ends by itself";
    EXPECT_TRUE(folder_empty());
}

TEST_F(CommandRunnerTest, AnythingPlantedAtTheOutputNameIsRefusedAndKept) {
    std::ofstream(dir_ / "planted-file") << "keep";
    // The link dangles on purpose. A runner that followed it would create the target, which the
    // last check would reveal.
    stdfs::create_symlink(dir_ / "target", dir_ / "planted-link");
    for (const char* name : {"planted-file", "planted-link"}) {
        SCOPED_TRACE(name);
        CommandOptions options;
        options.output_name = name;
        const auto result = shell("echo overwritten", options);
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().as<SystemError>(), nullptr);
        EXPECT_EQ(result.error().as<SystemError>()->code, EEXIST);
    }
    EXPECT_EQ(text_of(dir_ / "planted-file"), "keep");
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "planted-link"));
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));
}

TEST_F(CommandRunnerTest, AFileSwappedInUnderTheOutputNameIsLeftAlone) {
    CommandOptions options;
    options.output_name = "swapped";
    const std::string path = dir_ / "swapped";
    // The child removes the runner's output file and puts another file at the same path, so
    // cleaning up by name alone would delete a file that the runner did not create.
    const auto result = shell("rm '" + path + "' && echo theirs > '" + path + "'", options);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(text_of(path), "theirs\n");
}

TEST_F(CommandRunnerTest, StartAndFolderFailuresArePassedOn) {
    CommandOptions options;
    options.temporary_folder = dir_.path();
    const auto missing = run_command("/nonexistent/tool", {}, options);
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().as<SystemError>(), nullptr);
    EXPECT_EQ(missing.error().as<SystemError>()->code, ENOENT);
    // The program could not be started, yet no output file may stay behind.
    EXPECT_TRUE(folder_empty());

    // Here the output folder is what does not exist, and the same error code comes from that side.
    options.temporary_folder = dir_ / "absent";
    const auto no_folder = run_command("/bin/true", {}, options);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().as<SystemError>()->code, ENOENT);
}

TEST(TemporaryFolder, IsTmpdirElseTheSystems) {
    const char* saved = std::getenv("TMPDIR");
    // Copied for the same reason as in the environment test: setenv may invalidate the pointer.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(temporary_folder(), "/var/tmp/x");
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR counts as unset.
    EXPECT_EQ(temporary_folder(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temporary_folder(), "/tmp");
    // Without a previous value nothing is needed, as the last step already left TMPDIR unset.
    if (previous) ::setenv("TMPDIR", previous->c_str(), 1);
}

}  // namespace
