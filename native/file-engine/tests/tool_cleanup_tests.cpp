/*
 * Checks cleaning a cache by running the tool that owns it, with small shell scripts taking the
 * tool's place. A test writes a script and a plan that records its identity, registers the cache
 * as a finding, then passes finding, plan and measured size to the engine. The engine's answer is
 * compared with what is left on disk, with the findings and plans it still lists, and with the
 * events it sent. The finding has to be registered before the cleanup, since that step also takes
 * the measurement. The last test runs a real npm where one is installed.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using namespace std::chrono_literals;
using ov_native::testing::allocated;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

constexpr const char* kChanged = "Cleanup tool changed since scan";
constexpr const char* kDeleted =
    "Verified regenerable cache cleanup; no Trash recovery. Actual disk availability is measured separately.";

class ToolCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        engine.settings.emitter = [this](const nlohmann::json& event) { events.push_back(event); };
        // Five files of 10 << 20 = 10,485,760 bytes each, so the cache starts at about 50 MB.
        for (int i = 0; i < 5; ++i) write_file(cache + "/content/part" + std::to_string(i), std::string(10 << 20, 'x'));
    }

    // A stand-in tool whose body runs as a shell script, and the plan that
    // recorded it as it is now.
    OVToolPlan tool(const std::string& body, const std::string& kind = "npm") {
        const std::string program = dir / ("bin/" + kind);
        // The script notes its run before its body starts, so even a body that fails or is killed
        // leaves a trace for ran().
        write_file(program, "#!/bin/sh\necho ran >> '" + (dir / "runs") + "'\n" + body);
        ::chmod(program.c_str(), 0700);
        // The identity is read last, after the write and the chmod, so the plan describes the file
        // in its final form.
        return OVToolPlan{kind, program, cache, OVIdentity::read(program).value()};
    }

    // The cache as a finding with its plan, and its size as the cleanup
    // would have measured it just before.
    OVFinding found(const OVToolPlan& plan) {
        EXPECT_TRUE(engine.add(cache, "npm cache", "Developer", "Clears with npm", "recommended", std::nullopt, "tool",
                               "scan"));
        // With exactly one finding, begin() below has to be the cache.
        EXPECT_EQ(engine.scan_state.findings.size(), 1u);
        // A copy, because a successful cleanup erases the entry and the tests go on using the
        // finding.
        const OVFinding finding = engine.scan_state.findings.begin()->second;
        engine.scan_state.tool_plans[finding.id] = plan;
        // Taken with the same snapshot arguments as the later checks, so the two sizes can be
        // compared directly.
        measured = engine.snapshot(cache, "", false, false).value().bytes;
        return finding;
    }

    bool ran() const { return stdfs::exists(dir / "runs"); }

    // Declared first: members are built in this order, and both the cache path and the engine need
    // the folder's path.
    TempDir dir;
    const std::string cache = dir / ".npm/_cacache";
    OVMacEngine engine{dir.path()};
    std::vector<nlohmann::json> events;
    std::int64_t measured = 0;
};

TEST_F(ToolCleanup, AToolNotAsRecordedNeverRuns) {
    auto replaced = tool("rm -rf '" + cache + "'\n");
    const auto replaced_finding = found(replaced);
    const std::string program = replaced.executable;
    write_file(program + ".new", "#!/bin/sh\nrm -rf /\n");
    ::chmod((program + ".new").c_str(), 0700);
    // The rename puts a different file under the recorded path, so the name and mode still match
    // but the object does not.
    stdfs::rename(program + ".new", program);

    auto touched = replaced;
    // Recorded from the new file just before its times are changed: same object, same content, but
    // no longer as recorded.
    touched.executable_identity = OVIdentity::read(program).value();
    ::utime(program.c_str(), nullptr);

    // Nothing touches this program after its plan is made, so its refusal has to come from the
    // kind.
    auto unknown = tool("exit 0\n", "yarn");
    const std::size_t before = events.size();

    for (const auto* plan : {&replaced, &touched, &unknown}) {
        const auto outcome = engine.clean_with_tool(replaced_finding, *plan, "J", measured);
        ASSERT_FALSE(outcome) << plan->kind;
        EXPECT_EQ(outcome.error().description(), kChanged);
    }
    EXPECT_FALSE(ran());
    // The swapped-in script writes no run note, so the surviving cache file is what shows that it
    // did not run.
    EXPECT_TRUE(stdfs::exists(cache + "/content/part0"));
    EXPECT_EQ(events.size(), before) << "no progress for a refused tool";

    // A program that is gone gets its own message, carrying the file name without its folder,
    // instead of the "changed" one.
    auto missing = replaced;
    missing.executable = dir / "bin/absent";
    const auto outcome = engine.clean_with_tool(replaced_finding, missing, "J", measured);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().description(), "Cannot inspect absent: No such file or directory");
}

TEST_F(ToolCleanup, ReportsItsRunEvenRightAfterAnotherEvent) {
    const auto now = std::chrono::system_clock::now();
    // With the clock frozen, no time passes between the event sent below and the tool's own, so
    // spacing events by time would swallow the second.
    engine.settings.clock = [now] { return now; };
    const auto plan = tool("rm -rf '" + cache + "'\n");
    const auto finding = found(plan);
    engine.progress("J", "Checking", true);
    ASSERT_TRUE(engine.clean_with_tool(finding, plan, "J", measured));
    ASSERT_GE(events.size(), 3u);
    // Being last also shows that nothing follows the tool's label, not even after the tool has
    // finished.
    EXPECT_EQ(events.back()["type"], "progress");
    EXPECT_EQ(events.back()["label"], "Cleaning with npm");
    EXPECT_EQ(events.back()["jobId"], "J");
}

TEST_F(ToolCleanup, AFailureEndsWithTheLastThousandCharactersOfItsOutput) {
    // 3,000 characters; an accented letter is two bytes, a letter with a
    // combining accent one character of three bytes.
    std::string output(2000, 'a');
    // The tail is 500 accented letters, 499 plain ones and one combined letter: 1,000 characters
    // in 1,000 + 499 + 3 = 1,502 bytes. Cutting by bytes would keep too little, and counting the
    // combining accent separately would drop one letter too many.
    for (int i = 0; i < 500; ++i) output += "\xc3\xa9";
    output += std::string(499, 'b') + "e\xcc\x81";
    write_file(dir / "output", output);
    const auto plan = tool("cat '" + (dir / "output") + "'\nexit 1\n");
    const auto finding = found(plan);
    const auto outcome = engine.clean_with_tool(finding, plan, "J", measured);
    ASSERT_FALSE(outcome);
    // substr counts bytes, and the first 2,000 characters are one byte each, so offset 2000 is
    // exactly where the accented letters begin.
    EXPECT_EQ(outcome.error().description(), "npm reported a failure: " + output.substr(2000));
    // A failed run keeps both the finding and its plan, so the item can be tried again.
    EXPECT_TRUE(engine.scan_state.findings.contains(finding.id));
    EXPECT_TRUE(engine.scan_state.tool_plans.contains(finding.id));

    const auto brief = tool("echo 'no space left'\nexit 3\n", "uv");
    const auto short_outcome = engine.clean_with_tool(finding, brief, "J", measured);
    ASSERT_FALSE(short_outcome);
    // Output under the limit is reported whole, with its final line break.
    EXPECT_EQ(short_outcome.error().description(), "uv reported a failure: no space left\n");
}

TEST_F(ToolCleanup, JudgesWhatTheToolLeft) {
    const std::string content = cache + "/content";
    const struct {
        const char* name;
        std::string body;
        const char* state;
    } cases[] = {
        {"removed", "rm -rf '" + cache + "'\n", "deleted"},
        {"emptied", "rm -rf '" + content + "'\n", "deleted"},
        // 10 of 50 MB stay: the cache, its folder and one file.
        {"partly", "rm '" + content + "/part0' '" + content + "/part1' '" + content + "/part2' '" + content +
                       "/part3'\n",
         "partial"},
        {"grew", "head -c 1048576 /dev/zero > '" + content + "/more'\n", "partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // found() expects a single finding, and the partial cases leave theirs listed, so each
        // case starts a new scan.
        engine.reset_scan("scan");
        stdfs::remove_all(cache);
        for (int i = 0; i < 5; ++i) write_file(content + "/part" + std::to_string(i), std::string(10 << 20, 'x'));
        const auto plan = tool(c.body);
        const auto finding = found(plan);
        const auto outcome = engine.clean_with_tool(finding, plan, "J", measured);
        // Leftovers are not an error: a partial cleanup is still a successful outcome, told apart
        // by its state.
        ASSERT_TRUE(outcome) << outcome.error().description();
        EXPECT_EQ(outcome->state, c.state);
        if (outcome->state == std::string("deleted")) {
            // Also holds for "emptied", where the empty cache folder itself remains.
            EXPECT_EQ(outcome->bytes, measured);
            EXPECT_EQ(outcome->reason, kDeleted);
            EXPECT_FALSE(outcome->item);
            EXPECT_TRUE(engine.scan_state.findings.empty());
            EXPECT_TRUE(engine.scan_state.tool_plans.empty());
            continue;
        }
        const auto now = engine.snapshot(cache, "", false, false).value();
        if (c.name == std::string("partly")) {
            // The folders count as items but add nothing to the bytes, so one file's allocation is
            // the whole size.
            EXPECT_EQ(now.bytes, allocated(content + "/part4"));
            EXPECT_EQ(now.count, 3);
            // About 50 MB before and 10 MB after gives 40 MB freed.
            EXPECT_EQ(outcome->bytes, measured - now.bytes);
        } else {
            // 1 MiB was added, so the plain difference would be negative; the report stops at
            // zero.
            EXPECT_GT(now.bytes, measured);
            EXPECT_EQ(outcome->bytes, 0) << "a cache that grew freed nothing";
        }
        EXPECT_EQ(outcome->reason,
                  "npm finished but cache data remains. The remaining item is still listed; review it before retrying.");
        ASSERT_TRUE(outcome->item);
        // The returned item is the original one with only its size and file count renewed.
        auto expected = finding.json;
        expected["bytes"] = now.bytes;
        expected["fileCount"] = now.count;
        EXPECT_EQ(*outcome->item, expected);
        const auto& kept = engine.scan_state.findings.at(finding.id);
        EXPECT_EQ(kept.json, expected);
        // The listed finding takes the new snapshot too, while its path and plan stay as they
        // were.
        EXPECT_EQ(kept.snapshot, now);
        EXPECT_EQ(kept.url, finding.url);
        EXPECT_TRUE(engine.scan_state.tool_plans.contains(finding.id));
    }
}

TEST_F(ToolCleanup, ARemainderThatCannotBeCheckedFailsTheItem) {
    // The tool succeeds but leaves a link in place of the cache; following it would measure the
    // whole temporary home.
    const auto linked = tool("rm -rf '" + cache + "'\nln -s '" + dir.path() + "' '" + cache + "'\n");
    const auto finding = found(linked);
    const auto outcome = engine.clean_with_tool(finding, linked, "J", measured);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().description(), "Symbolic links are not eligible for cleanup");
    EXPECT_TRUE(engine.scan_state.findings.contains(finding.id));

    // Removes the link and not its target. Left in place, it would send the new cache data into
    // the temporary home.
    stdfs::remove(cache);
    stdfs::create_directories(cache);
    write_file(cache + "/data", "cache data");

    // A path that can no longer be looked at is no proof that the cache is gone.
    const std::string npm_folder = dir / ".npm";
    // .npm becomes a link to itself, so looking up anything below it fails with a loop error
    // instead of "not found".
    const auto looped = tool("mv '" + npm_folder + "' '" + npm_folder + "-old'\nln -s .npm '" + npm_folder + "'\n");
    const auto unseen = engine.clean_with_tool(finding, looped, "J", measured);
    ASSERT_FALSE(unseen) << unseen->state;
    EXPECT_EQ(unseen.error().description(), "Cannot inspect _cacache: Too many levels of symbolic links");
    EXPECT_TRUE(engine.scan_state.findings.contains(finding.id));
    // Undoes the loop so that the cache is back in its place for the timeout case.
    stdfs::remove(npm_folder);
    stdfs::rename(npm_folder + "-old", npm_folder);
    const auto slow = tool("sleep 5\n");
    // The script would sleep for 5 s, but this runner ends it after 200 ms plus at most 100 ms of
    // grace.
    engine.settings.command_runner = [](const std::string& program, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>&) {
        CommandOptions options;
        options.deadline = 200ms;
        options.terminate_grace = 100ms;
        return run_command(program, arguments, options);
    };
    const auto timed_out = engine.clean_with_tool(finding, slow, "J", measured);
    ASSERT_FALSE(timed_out);
    // The timeout is passed on as its own error, without the "npm reported a failure" prefix.
    EXPECT_EQ(timed_out.error().description(), kCommandTimedOut);
}

TEST_F(ToolCleanup, DebiansNpmClearsItsCache) {
    if (::access("/usr/bin/npm", X_OK) != 0) GTEST_SKIP() << "npm is not installed";
    engine.settings.tool_folders = {"/usr/bin"};
    const auto plan = engine.make_tool_plan("npm", cache);
    ASSERT_TRUE(plan);
    const auto finding = found(*plan);
    const std::string home = dir.path();
    engine.settings.command_runner = [home](const std::string& program, const std::vector<std::string>& arguments,
                                            const std::vector<std::string>&) {
        CommandOptions options;
        // npm's default cache lies in .npm under HOME, so this points it at the temporary cache
        // and not at that of the user running the tests.
        options.environment = {"HOME=" + home, "npm_config_update_notifier=false"};
        return run_command(program, arguments, options);
    };
    const auto outcome = engine.clean_with_tool(finding, *plan, "J", measured);
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_EQ(outcome->state, "deleted");
    EXPECT_EQ(outcome->bytes, measured);
    EXPECT_FALSE(stdfs::exists(cache + "/content/part0"));
}

}  // namespace
