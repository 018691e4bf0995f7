/*
 * Drives read_worker with small shell scripts in place of the real scan worker. The engine starts
 * the script with a flag and the path of a request file, then turns the JSON lines it prints into
 * returned results, handler calls or an error. The fixture redirects the temporary folder so that
 * leftover request folders can be seen, and the process table is read to show that no member of a
 * worker's group survives. A cancelled job id stays cancelled on its engine, which matters
 * wherever one test runs several reads.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "files.hpp"
#include "worker_helpers.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
using test_support::TempDir;
using ov_native::testing::write_file;
using namespace std::chrono_literals;

// Processes of the group that are still alive (a killed orphan may stay a
// zombie here, which counts as gone).
std::vector<int> live_members(int group) {
    std::vector<int> out;
    for (const auto& process : ov_native::testing::processes())
        if (process.group == group && process.state != 'Z' && process.state != 'X') out.push_back(process.pid);
    return out;
}

// Killed processes do not vanish at once, so the group is polled until it is empty or the deadline
// passes. Asking about the whole group also catches children that the worker's shell left behind.
bool group_gone(int group) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a busy machine reaps slowly
    while (!live_members(group).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ReadWorker : public ::testing::Test {
protected:
    // The temporary folder is created and redirected before the engine exists, so the engine sees
    // only the redirected one.
    void SetUp() override {
        tmp = dir / "tmp";
        ::mkdir(tmp.c_str(), 0700);
        ::mkdir((dir / "home").c_str(), 0700);
        temporary.emplace(tmp);
        engine = std::make_unique<OVMacEngine>(dir / "home");
    }

    // Each script gets a new file name, so a later run never overwrites a file that an earlier
    // worker may still be executing. The execute bit is required: the engine refuses a worker
    // without it.
    std::string script(const std::string& body) {
        const std::string path = dir / ("worker-" + std::to_string(scripts++) + ".sh");
        write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Leaves worker_executable set to the new script afterwards. The default job id is the same
    // for every call, so after a cancel of "job" further calls on this engine end as cancelled.
    Result<std::vector<json>> run(const std::string& body, double idle = 10, const WorkerLineHandler& receive = {},
                                  const std::string& job = "job", json request = json{{"mode", "probe"}}) {
        engine->settings.worker_executable = script(body);
        return engine->read_worker(job, request, idle, receive);
    }

    std::vector<std::string> request_folders() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(tmp)) out.push_back(entry.path().string());
        return out;
    }

    // Members are destroyed in reverse order: the engine goes first, then the redirect of the
    // temporary folder, and last the folder itself. Keep this order so that nothing outlives the
    // folder it uses.
    TempDir dir;
    std::string tmp;
    std::optional<test_support::ScopedTmpdir> temporary;
    std::unique_ptr<OVMacEngine> engine;
    int scripts = 0;
};

// A success gets a text of its own, so a comparison with an expected error fails readably instead
// of reading an error that is not there.
std::string error_text(const Result<std::vector<json>>& result) {
    return result ? std::string("<success>") : result.error().description();
}

TEST_F(ReadWorker, TheRequestFileIsPrivateCarriesTheEnginesKeysAndIsGoneAfterwards) {
    // The script receives the flag as $1 and the request file as $2. It reports modes, folder and
    // content itself because the engine removes them before read_worker returns, when the test
    // could no longer look.
    const std::string body = R"sh(dir=$(dirname "$2")
printf '{"type":"access","flag":"%s","count":%s,"folderMode":"%s","fileMode":"%s","folder":"%s","cwd":"%s","request":%s}\n' \
  "$1" "$#" "$(stat -c %a "$dir")" "$(stat -c %a "$2")" "$dir" "$(pwd)" "$(cat "$2")")sh";
    // The caller sets home, history and jobId to wrong values, one of them even a number, to show
    // that the engine's own values replace them while mode and location pass through unchanged.
    json request = {{"mode", "probe"},
                    {"home", "/elsewhere"},
                    {"history", 5},
                    {"jobId", "caller"},
                    {"location", {{"path", "/p"}, {"kind", "known"}}}};
    // The second pass prints the same valid line but exits with 3, so the status alone turns the
    // read into an error. The check after the loop then covers removal on both paths.
    for (const bool fail : {false, true}) {
        const std::string tail = fail ? "\nexit 3" : "";
        const auto result = run(body + tail, 10, {}, "the-job", request);
        if (fail) {
            EXPECT_EQ(error_text(result), "The location worker stopped unexpectedly");
            continue;
        }
        ASSERT_TRUE(result) << error_text(result);
        ASSERT_EQ(result->size(), 1u);
        const json& line = (*result)[0];
        EXPECT_EQ(line["flag"], "--orvane-read-worker");
        EXPECT_EQ(line["count"], 2);
        EXPECT_EQ(line["folderMode"], "700");
        EXPECT_EQ(line["fileMode"], "600");
        EXPECT_EQ(line["cwd"], "/");
        const std::string folder = line["folder"];
        // The script reports the path as the engine passed it, with links resolved, so the
        // expected prefix has to be made canonical too.
        EXPECT_TRUE(folder.starts_with(std::filesystem::canonical(tmp).string() + "/orvane-read-")) << folder;
        // 12 is the length of "orvane-read-". What follows must be a UUID in its 36-character text
        // form, and the check for a to f demands upper-case hex digits.
        const std::string uuid = folder.substr(folder.rfind("orvane-read-") + 12);
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
        EXPECT_EQ(line["request"]["home"], engine->settings.home);
        EXPECT_EQ(line["request"]["history"], engine->settings.history_directory);
        EXPECT_EQ(line["request"]["jobId"], "the-job");
        EXPECT_EQ(line["request"]["mode"], "probe");
        EXPECT_EQ(line["request"]["location"], request["location"]);
    }
    EXPECT_TRUE(request_folders().empty());
    EXPECT_TRUE(engine->running_read_workers() == 0);
}

TEST_F(ReadWorker, FailuresAreReportedWithTheirOwnSentences) {
    // 32 x 1024 x 1024 + 1 bytes, one more than the worker buffer holds.
    const std::string big = "head -c 33554433 /dev/zero";
    const struct {
        const char* name;
        std::string body;
        std::string message;
        // Left empty, the row expects a plain error, for which as<OVInspectionIssue>() gives null.
        // Kinds are matched exactly, so "Permission" with a capital falls back to failed.
        std::optional<OVInspectionKind> kind;  // set: an inspection issue of that kind
    } cases[] = {
        {"status 2 and silence", "exit 2", "The location worker stopped unexpectedly", {}},
        {"killed by a signal", "kill -9 $$", "The location worker stopped unexpectedly", {}},
        {"an error line with defaults", R"(echo '{"type":"error"}')", "Location is unavailable",
         OVInspectionKind::failed},
        {"an error line wins over the status",
         R"(echo '{"type":"error","issueKind":"permission","message":"No access"}'; echo 'not json'; exit 3)",
         "No access", OVInspectionKind::permission},
        {"an unknown kind", R"(echo '{"type":"error","issueKind":"Permission","message":"m"}')", "m",
         OVInspectionKind::failed},
        {"kinds and messages of other types", R"(echo '{"type":"error","issueKind":1,"message":2}')",
         "Location is unavailable", OVInspectionKind::failed},
        {"protected", R"(echo '{"type":"error","issueKind":"protected","message":"p"}')", "p",
         OVInspectionKind::protected_},
        {"one byte over the buffer", big, "Scan result exceeded the worker buffer limit; choose a smaller folder", {}},
    };
    for (const auto& c : cases) {
        const auto result = run(c.body);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().description(), c.message) << c.name;
        const auto* issue = result.error().as<OVInspectionIssue>();
        EXPECT_EQ(issue != nullptr, c.kind.has_value()) << c.name;
        if (issue && c.kind) {
            EXPECT_EQ(issue->kind, *c.kind) << c.name;
        }
    }
    EXPECT_TRUE(request_folders().empty());
}

TEST_F(ReadWorker, ExactlyTheBufferLimitPassesWithoutALineFeed) {
    // 33554432 is 32 x 1024 x 1024, the limit itself. The zeros contain no line feed, so they
    // never form a complete line, nothing is parsed and the result is empty.
    const auto result = run("head -c 33554432 /dev/zero");
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_TRUE(result->empty());
}

TEST_F(ReadWorker, LinesThatAreNotObjects) {
    // An empty line and a bare value end the read with the parser's error.
    for (const char* body : {"printf '\\n'", "echo 5", "echo '{\"type\":'"}) {
        const auto result = run(body);
        ASSERT_FALSE(result) << body;
        EXPECT_FALSE(result.error().description().empty());
        // These workers exit with status 0, so the error has to come from the line itself and not
        // from the way the process ended.
        EXPECT_NE(result.error().description(), "The location worker stopped unexpectedly") << body;
    }
    // A trailing line without its line feed is ignored.
    const auto trailing = run(R"(echo '{"type":"access"}'; printf '{"type":"access","late":true}')");
    ASSERT_TRUE(trailing) << error_text(trailing);
    EXPECT_EQ(trailing->size(), 1u);
}

TEST_F(ReadWorker, LinesAreSortedIntoResultAndHandler) {
    std::vector<json> handled;
    // Of the eight lines only the access line and the last checkpoint are results. A checkpoint
    // counts only when final is the boolean true: the text "true" does not qualify. The access
    // line ends in a carriage return as well, which must not spoil its parsing.
    const auto result = run(R"(echo '{"type":"workerReady","backgroundOnly":true,"activationPolicy":2}'
echo '[1,2]'
echo '{"type":"probeProgress","label":"a"}'
echo '{"type":"checkpoint","final":false,"n":1}'
echo '{"type":"checkpoint","final":"true","n":2}'
printf '{"type":"access","status":"ready"}\r\n'
echo '{"no":"type"}'
echo '{"type":"checkpoint","final":true,"n":3}')",
                            10, [&](const json& line) -> Result<void> {
                                handled.push_back(line);
                                return {};
                            });
    ASSERT_TRUE(result) << error_text(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0]["type"], "access");
    EXPECT_EQ((*result)[1]["n"], 3);
    // The handler also gets the lines that become results and the object without a type, hence
    // eight lines less the array.
    ASSERT_EQ(handled.size(), 7u);  // everything but the array
    EXPECT_EQ(handled[0]["type"], "workerReady");
    EXPECT_EQ(handled[2]["n"], 1);
    EXPECT_EQ(handled[4]["type"], "access");

    // Silence with status 0 is a success with no results, unlike silence with status 2, which is
    // an error.
    const auto empty = run("exit 0");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(ReadWorker, AHandlerFailureEndsTheReadAndTheWorker) {
    int group = 0;
    const auto result = run(R"(echo "{\"pid\":$$}"; sleep 30)", 10, [&](const json& line) -> Result<void> {
        // The script sends its own process id, which is also its group id because the worker leads
        // its group. It is stored before the error is returned, since no further line will arrive.
        group = line["pid"];
        return std::unexpected(OVError{"Stop here"});
    });
    EXPECT_EQ(error_text(result), "Stop here");
    ASSERT_GT(group, 0);
    // The script would sleep for 30 seconds, so the handler's error has to end the process and not
    // only the reading.
    EXPECT_TRUE(group_gone(group));
}

TEST_F(ReadWorker, SilenceKillsTheWorkerAndItsGroupWhileObjectLinesKeepItAlive) {
    int group = 0;
    int grandchild = 0;
    const auto start = std::chrono::steady_clock::now();
    // The script starts a background sleep and reports both ids, $$ for itself and $! for the
    // child, before falling silent. Killing the shell alone would leave the child running in the
    // group.
    const auto silent = run(R"(sleep 30 &
echo "{\"type\":\"probeProgress\",\"worker\":$$,\"child\":$!}"
sleep 30)",
                            // Its first line must come inside the limit, which on a busy machine
                            // a starting shell can take more than a fraction of a second to write.
                            2, [&](const json& line) -> Result<void> {
                                group = line["worker"];
                                grandchild = line["child"];
                                return {};
                            });
    EXPECT_EQ(error_text(silent), "This location stopped responding and was skipped");
    // Well below the 30 seconds of the sleeps, so it was the idle limit of 2 seconds that ended
    // the read and not the script.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_gone(group)) << "grandchild " << grandchild;

    const std::string loop = R"(i=0; while [ $i -lt 12 ]; do echo 'LINE'; sleep 0.1; i=$((i+1)); done)";
    // Puts a line in place of the word LINE in a copy of the loop, so the template can be used
    // again for the array case.
    auto with = [&](const std::string& line) {
        std::string body = loop;
        body.replace(body.find("LINE"), 4, line);
        return body;
    };
    int handled = 0;
    // Lines 0.1 s apart keep alive a worker allowed 2 s of silence, with room for a busy machine.
    const auto talking = run(with(R"({"type":"probeProgress","label":"x"})"), 2, [&](const json&) -> Result<void> {
        ++handled;
        return {};
    });
    ASSERT_TRUE(talking) << error_text(talking);
    EXPECT_EQ(handled, 12);
    // Array lines are dropped unseen; only the reads that brought them count as activity.
    handled = 0;
    const auto arrays = run(with("[1]"), 2, [&](const json&) -> Result<void> {
        ++handled;
        return {};
    });
    ASSERT_TRUE(arrays) << error_text(arrays);
    EXPECT_TRUE(arrays->empty());
    EXPECT_EQ(handled, 0);
}

TEST_F(ReadWorker, RefusalsCreateNothing) {
    engine->cancel("gone");
    // A working script is set here so that the cancelled id is the only possible reason for the
    // refusal.
    engine->settings.worker_executable = script("exit 0");
    EXPECT_EQ(error_text(engine->read_worker("gone", json::object(), 10)), "Cancelled");

    const std::string plain = dir / "plain";
    write_file(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    // In order: no worker set, a file without the execute bit, a folder, a relative path and a
    // path that does not exist. All of them give the same sentence.
    for (const std::optional<std::string>& executable :
         {std::optional<std::string>(), std::optional<std::string>(plain), std::optional<std::string>(dir.path()),
          std::optional<std::string>("relative/worker"), std::optional<std::string>(dir / "missing")}) {
        engine->settings.worker_executable = executable;
        EXPECT_EQ(error_text(engine->read_worker("job", json::object(), 10)), "Scan worker is unavailable")
            << executable.value_or("<none>");
    }
    EXPECT_TRUE(request_folders().empty());
}

TEST_F(ReadWorker, ACancelMidRunEndsWithCancelledAndNoSurvivor) {
    int group = 0;
    std::thread canceller;
    // The shell waits on a background child, so a cancel has to reach two processes.
    const auto result = run(R"(sleep 30 &
echo "{\"pid\":$$}"
wait)",
                            10, [&](const json& line) -> Result<void> {
                                group = line["pid"];
                                // The cancel is started from the handler, so the worker has
                                // certainly begun and printed its line. The delay lets the handler
                                // return first, so that the cancel arrives while the engine is
                                // waiting for more output.
                                canceller = std::thread([this] {
                                    std::this_thread::sleep_for(100ms);
                                    engine->cancel("job");
                                });
                                return {};
                            });
    canceller.join();
    EXPECT_EQ(error_text(result), "Cancelled");
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_gone(group));
    EXPECT_TRUE(engine->running_read_workers() == 0);
    EXPECT_TRUE(request_folders().empty());
    // The id stays cancelled.
    EXPECT_EQ(error_text(run("exit 0")), "Cancelled");
}

TEST_F(ReadWorker, CancelsRacingAFastExit) {
    engine->settings.worker_executable = script("exit 0");
    // The fixed seed repeats the same delays on each run, though the scheduling of threads and
    // processes still varies.
    std::mt19937 random(7);
    int cancelled = 0;
    for (int i = 0; i < 1000; ++i) {
        // Each round needs a new id, because a cancelled id would make every later read fail at
        // once and end the race.
        const std::string job = "race-" + std::to_string(i);
        // Between 0 and 2,999 microseconds, so that cancels can fall before the start, during the
        // run or after the exit of a script that ends at once.
        const auto delay = std::chrono::microseconds(random() % 3000);
        std::thread canceller([&, job, delay] {
            std::this_thread::sleep_for(delay);
            engine->cancel(job);
        });
        const auto result = engine->read_worker(job, json::object(), 10);
        // Joined before the result is judged, so no cancel from this round is still under way in
        // the next one or in the checks after the loop.
        canceller.join();
        // Both outcomes are right, depending on which side won. Any other error, such as one about
        // a worker that stopped unexpectedly, would mean that a kill by cancel was reported as a
        // crash.
        if (!result) {
            ASSERT_EQ(result.error().description(), "Cancelled") << i;
            ++cancelled;
        }
    }
    EXPECT_TRUE(engine->running_read_workers() == 0);
    EXPECT_TRUE(request_folders().empty());
    // Recorded and not asserted, since the number depends on the timing of the machine.
    RecordProperty("cancelled", cancelled);
}

}  // namespace
