/*
 * Runs scan_prepared against a shell script that stands in for the worker process. The fixture
 * freezes a list of locations and gets a token; the scan then starts the script once per location,
 * hands it a request file, and reads JSON lines from its output. The script keeps every request,
 * so tests can check what was passed to a worker as well as the events that came back. Its cases
 * cover success, a missing final checkpoint, a kill, a reported error and a worker that hangs
 * until the scan is cancelled.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "files.hpp"
#include "worker_helpers.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
using test_support::TempDir;
using ov_native::testing::write_file;
using namespace std::chrono_literals;

// Children of this process that are still there, zombies included.
std::vector<int> own_children() {
    std::vector<int> out;
    // A child that has ended stays listed until it is waited for, so an empty result shows that
    // the engine has reaped every worker.
    for (const auto& process : ov_native::testing::processes())
        if (process.parent == ::getpid()) out.push_back(process.pid);
    return out;
}

// The worker answers by the location's id: each case of the script is one
// location's behaviour. Every request is kept as requests/<id>.json.
constexpr const char* kWorker = R"sh(req=$(cat "$2")
id=$(printf '%s' "$req" | sed 's/.*"location":{[^}]*"id":"\([^"]*\)".*/\1/')
printf '%s' "$req" > "$(dirname "$0")/requests/$id.json"
final='{"type":"checkpoint","final":true,"generatedRoots":[],"duplicateGroups":{},"duplicateCandidates":{},"digestCache":{},"items":[]}'
case "$id" in
  downloads)
    echo '{"type":"progress","processed":5,"label":"a.zip"}'
    echo '{"type":"checkpoint","final":false,"items":[{"item":{"id":"W1","path":"/h/Downloads/a.zip","action":"trash"}}]}'
    echo '{"type":"checkpoint","final":true,"generatedRoots":["/h/build"],"duplicateGroups":{},"duplicateCandidates":{"4096":["/h/Downloads/a.zip"]},"digestCache":{"/h/Downloads/a.zip":{"identity":{"device":1,"inode":2,"mode":33188,"links":1,"size":4096,"modified":3,"nanos":4,"changed":5,"changeNanos":6},"digest":"dd"}},"items":[{"item":{"id":"W1","path":"/h/Downloads/a.zip","action":"trash"}},{"item":{"id":"W2","path":"/h/build","action":"trash"},"snapshot":{"root":{"device":1,"inode":9,"mode":16877,"links":2,"size":64,"modified":3,"nanos":4,"changed":5,"changeNanos":6},"fingerprint":"f","bytes":1,"count":1}}]}'
    ;;
  desktop) echo '{"type":"progress"}'; echo "$final" ;;
  movies) echo '{"type":"checkpoint","final":false,"items":[]}' ;;
  documents) kill -9 $$ ;;
  projects-code) echo '{"type":"error","issueKind":"permission","message":"No way in"}'; exit 1 ;;
  projects-development) echo "{\"type\":\"probeProgress\",\"pid\":$$}"; sleep 30 ;;
  *) echo "$final" ;;
esac)sh";

// Each test gets its own home, worker script and temporary folder. The engine lives in this
// process, while the workers are real child processes, so tests can check for leftover files and
// children.
class PreparedScan : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = dir / "tmp";
        ::mkdir(tmp.c_str(), 0700);
        ::mkdir((dir / "home").c_str(), 0700);
        ::mkdir((dir / "requests").c_str(), 0700);
        // Set before the engine exists, so that its temporary files land in this folder and a test
        // can require it to be empty afterwards.
        temporary.emplace(tmp);
        engine = std::make_unique<OVMacEngine>(dir / "home");
        // The script finds requests/ from its own path, so it has to lie next to that folder. It
        // reads the request file named by its second argument.
        write_file(dir / "worker.sh", std::string("#!/bin/sh\n") + kWorker + "\n");
        ::chmod((dir / "worker.sh").c_str(), 0755);
        engine->settings.worker_executable = dir / "worker.sh";
        // The event is recorded first, so on_event finds it in the list already. It runs inside
        // the engine's emit call and holds up the scan until it returns.
        engine->settings.emitter = [this](const json& event) {
            events.push_back(event);
            if (on_event) on_event(event);
        };
    }

    // Freezes these catalogue locations as if each had been probed ready.
    std::string freeze(const std::vector<std::string>& ids) {
        // Every location is marked as verified, not just those asked for, so any ids can be frozen
        // without a real probe. The "probed" field is a marker that can be recognised later in the
        // complete event.
        for (const auto& location : engine->access_locations()) {
            engine->access_state.verified_access[location.path] = location;
            engine->access_state.verified_storage[location.path] =
                json{{"volumePath", location.path}, {"probed", true}};
        }
        return engine->freeze_access(ids, std::nullopt).value()["token"];
    }
    std::vector<json> of_type(const std::string& type) const {
        std::vector<json> out;
        for (const auto& e : events)
            if (e["type"] == type) out.push_back(e);
        return out;
    }
    // Throws if the file is missing, so it also fails when no worker was started for that id.
    json request_of(const std::string& id) const {
        std::ifstream in(dir / ("requests/" + id + ".json"));
        return json::parse(in);
    }

    TempDir dir;
    std::string tmp;
    std::optional<test_support::ScopedTmpdir> temporary;
    std::unique_ptr<OVMacEngine> engine;
    std::vector<json> events;
    std::function<void(const json&)> on_event;
};

TEST_F(PreparedScan, LocationsRunOneWorkerEachAndHandOnWhatEarlierOnesFound) {
    // Four ids are frozen but three phases follow. Each phase starts at (index - 1) / 3, which
    // gives 0, 1/3 and 2/3.
    const std::string token = freeze({"downloads", "desktop", "trash", "logs"});
    ASSERT_TRUE(engine->scan_prepared("job", token, false));

    const auto progress = of_type("progress");
    std::vector<std::pair<std::int64_t, double>> starts;
    for (const auto& p : progress)  // the first event of each phase is its start
        if (starts.empty() || starts.back().first != p["phaseIndex"])
            starts.emplace_back(p["phaseIndex"], p["progress"]);
    ASSERT_EQ(starts.size(), 3u);  // the Trash is no scan location
    EXPECT_EQ(starts[0], (std::pair<std::int64_t, double>{1, 0.0}));
    EXPECT_EQ(starts[1], (std::pair<std::int64_t, double>{2, 1.0 / 3}));
    EXPECT_EQ(starts[2], (std::pair<std::int64_t, double>{3, 2.0 / 3}));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                            [](const json& p) { return p["label"] == "a.zip" && p["processed"] == 5; }));
    // The desktop worker's progress line has neither label nor count. The event falls back to the
    // location's title and to the 5 entries counted so far.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const json& p) {
        return p["label"] == "Desktop" && p["processed"] == 5 && p["phaseIndex"] == 2;
    }));

    // The second worker starts from what the first reported.
    const json second = request_of("desktop");
    EXPECT_EQ(second["mode"], "scan");
    EXPECT_EQ(second["photos"], false);
    EXPECT_EQ(second["location"]["id"], "desktop");
    // The sizes that key this map are strings in JSON, so 4096 arrives as "4096".
    EXPECT_EQ(second["duplicateCandidates"], json({{"4096", {"/h/Downloads/a.zip"}}}));
    EXPECT_EQ(second["digestCache"]["/h/Downloads/a.zip"]["digest"], "dd");
    // The first worker's final checkpoint named this tree as a generated root and sent a snapshot
    // with its item, so the next worker need not measure it again.
    EXPECT_EQ(second["inspectedTrees"], json({"/h/build"}));
    EXPECT_EQ(second["children"], json::array());
    // The first location has no predecessor, so its request starts out with nothing.
    EXPECT_EQ(request_of("downloads")["duplicateCandidates"], json::object());

    // W1 comes in the interim checkpoint and again in the final one, W2 only in the final. Two
    // findings are stored and two are sent.
    EXPECT_EQ(engine->scan_state.findings.size(), 2u);
    EXPECT_EQ(of_type("finding").size(), 2u);  // the final repeat of W1 is unchanged
    const auto complete = of_type("complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["completedLocations"], 3);
    EXPECT_EQ(complete[0]["failedLocations"], 0);
    EXPECT_EQ(complete[0]["processed"], 5);
    EXPECT_EQ(complete[0]["jobId"], "job");
    EXPECT_EQ(complete[0]["volumePath"], engine->settings.home);  // measured now: three locations
    EXPECT_EQ(engine->settings.accounting_root, engine->settings.home);
    // A token is good for one scan. The second call with it is refused, and access has to be
    // prepared again.
    EXPECT_FALSE(engine->access_state.prepared_token.has_value());

    const auto again = engine->scan_prepared("job", token, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().description(), "Prepare scan access first");
}

TEST_F(PreparedScan, FailedLocationsBecomeCoverageFindingsAndTheNextOneRuns) {
    // Three ways to fail, then a success: movies ends without a final checkpoint, documents kills
    // itself, projects-code reports an error and exits with 1. The findings come in the same
    // order.
    const std::string token = freeze({"movies", "documents", "projects-code", "desktop"});
    engine->settings.worker_idle_timeout = 10;
    ASSERT_TRUE(engine->scan_prepared("job", token, true));
    const auto findings = of_type("finding");
    ASSERT_EQ(findings.size(), 3u);
    const std::string review = "Review this location in Finder before scanning again.";
    // The closing advice depends on the kind of issue: a permission problem asks to check access,
    // any other failure to look at the location in Finder.
    const struct {
        const char* title;
        const char* kind;
        std::string reason;
    } expected[] = {
        {"Movies", "failed",
         "Not fully scanned: Location scan did not complete. Its results were not approved for cleanup.. " + review},
        {"Documents", "failed", "Not fully scanned: The location worker stopped unexpectedly. " + review},
        {"Projects in code", "permission", "Not fully scanned: No way in. Check access and scan this location again."},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const json& item = findings[i]["item"];
        // The exact number of fields catches any that is added without a check below.
        EXPECT_EQ(item.size(), 11u);
        EXPECT_EQ(item["title"], expected[i].title);
        EXPECT_EQ(item["issueKind"], expected[i].kind);
        EXPECT_EQ(item["reason"], expected[i].reason);
        EXPECT_EQ(item["category"], "Scan coverage");
        EXPECT_EQ(item["tier"], "unreadable");
        EXPECT_EQ(item["action"], "none");
        EXPECT_EQ(item["recovery"], "none");
        EXPECT_EQ(item["bytes"], 0);
        EXPECT_EQ(item["bytesKnown"], false);
        EXPECT_EQ(item["id"].get<std::string>().size(), 36u);
    }
    EXPECT_TRUE(engine->scan_state.findings.empty());  // only sent
    // The photos flag still reaches the fourth worker after three locations have failed.
    EXPECT_EQ(request_of("desktop")["photos"], true);
    const auto complete = of_type("complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["completedLocations"], 1);
    EXPECT_EQ(complete[0]["failedLocations"], 3);
    // Failed workers must be cleaned up after like successful ones: no request file left behind
    // and no child left unreaped.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_TRUE(own_children().empty());
}

TEST_F(PreparedScan, OneLocationKeepsItsProbedStorageAndTheTrashAloneScansNothing) {
    // With a single location the accounting root is that location, and its stored storage record,
    // marker included, is passed on in the complete event.
    ASSERT_TRUE(engine->scan_prepared("job", freeze({"logs"}), false));
    EXPECT_EQ(engine->settings.accounting_root, engine->settings.home + "/Library/Logs");
    const auto complete = of_type("complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["probed"], true);
    EXPECT_EQ(complete[0]["volumePath"], engine->settings.home + "/Library/Logs");

    events.clear();
    freeze({"logs"});
    // The index depends on the order of the catalogue, so the kind is asserted right after. If
    // locations are added or moved, this number has to follow.
    engine->access_state.prepared_locations = {engine->access_locations()[18]};  // the Trash
    ASSERT_EQ(engine->access_state.prepared_locations[0].kind, "recovery");
    ASSERT_TRUE(engine->scan_prepared("job2", *engine->access_state.prepared_token, false));
    // With nothing to scan there is no progress either, just the completion with zero counts.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "complete");
    EXPECT_EQ(events[0]["processed"], 0);
    EXPECT_EQ(events[0]["completedLocations"], 0);
    EXPECT_EQ(events[0]["failedLocations"], 0);
    // No single location is left to measure, so the accounting root goes back to the home folder.
    EXPECT_EQ(engine->settings.accounting_root, engine->settings.home);

    events.clear();
    const auto refused = engine->scan_prepared("job3", "not-the-token", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "Prepare scan access first");
    // The token is checked before anything is emitted, so a refused scan leaves no trace in the
    // events.
    EXPECT_TRUE(events.empty());
}

TEST_F(PreparedScan, ACancelDuringTheThirdOfFiveEndsTheScan) {
    // The third worker prints one line and then sleeps for 30 seconds, so the scan is certainly
    // still waiting on it when the cancel comes.
    const std::string token = freeze({"downloads", "desktop", "projects-development", "logs", "npm"});
    std::thread canceller;
    on_event = [&](const json& event) {
        // The location can send several progress events; the joinable test makes sure that only
        // the first one starts the thread.
        if (event["type"] == "progress" && event["label"] == "Projects in Development" && !canceller.joinable())
            canceller = std::thread([this] {
                // The callback runs inside the scan, so the cancel comes from another thread a
                // little later, when the worker has had time to start.
                std::this_thread::sleep_for(200ms);
                engine->cancel("job");
            });
    };
    const auto result = engine->scan_prepared("job", token, false);
    // Joined before the first assertion, because a failed one returns at once and destroying a
    // joinable thread ends the whole program.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "Cancelled");
    EXPECT_TRUE(of_type("complete").empty());
    // A cancelled location is not a failed one, so it must not be reported as a gap in coverage.
    for (const auto& finding : of_type("finding")) EXPECT_NE(finding["item"].value("category", ""), "Scan coverage");
    // Logs would have been the fourth location. A worker writes its request file as soon as it
    // starts, so the missing file shows that none was launched.
    EXPECT_FALSE(std::filesystem::exists(dir / "requests/logs.json"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    // The sleeping worker must be stopped and reaped by the time scan_prepared returns, not left
    // to finish its 30 seconds.
    EXPECT_TRUE(own_children().empty());
}

}  // namespace
