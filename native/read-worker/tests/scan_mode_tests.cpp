// The worker's scan mode, and prepared scans over real workers, on a
// fixture home in a temporary folder.

#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <ov_json/tree.hpp>
#include <ov_native/records.hpp>
#include <platform/vision/testing.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
namespace stdfs = std::filesystem;

// These tests look at scans from two sides. scan_lines runs the worker binary directly on a
// request file and checks the JSON lines it prints, ending in a final checkpoint or an error. The
// prepared scans go through the engine instead: begin the preparation, probe each location, freeze
// the scope, then pass the token to scan_prepared, after which the results are in scan_state and
// the emitted events. Both sides work on the same temporary home, filled by write().
class ScanMode : public ::testing::Test {
protected:
    test_support::TempDir dir_{"scan-mode"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
        home = root + "/home";
        for (const char* folder : {"Downloads", "Desktop", "Library/Mail/V10", ".Trash"})
            stdfs::create_directories(home + "/" + folder);
        engine = std::make_unique<OVMacEngine>(home);
        engine->settings.worker_executable = TARNWELL_SCAN_WORKER;
        // An empty set of owners keeps the engine's answers independent of what is installed or
        // running on the test machine.
        engine->settings.owners_provider = [] { return TextSet{}; };
        // Events are kept in the order they are emitted, so events.back() is the last one of a
        // scan.
        engine->settings.emitter = [this](const json& event) { events.push_back(event); };
        // A photo scan loads the face models before its first line; on a busy machine that outlasts the
        // default silence limit, which these tests do not check.
        engine->settings.worker_idle_timeout = 600;
    }
    // The path is relative to the fixture home, and parent folders are made as needed. The stream
    // is a temporary, so the file is complete and closed when the statement ends.
    void write(const std::string& relative, const std::string& text) {
        stdfs::create_directories(stdfs::path(home + "/" + relative).parent_path());
        std::ofstream(home + "/" + relative, std::ios::binary) << text;
    }

    // The worker's lines for one scan request, run as the file engine runs it.
    std::vector<json> scan_lines(json request, int& status) {
        // The request is a copy, and home and mode are set last, so a caller cannot override them
        // by accident.
        request["home"] = home;
        request["mode"] = "scan";
        // The request and output files have fixed names and are overwritten by each call, so a
        // result must be read before the next run, as is done here.
        const std::string file = root + "/request.json";
        std::ofstream(file) << request.dump();
        const std::string command =
            std::string(TARNWELL_SCAN_WORKER) + " --orvane-read-worker " + file + " > " + root + "/out.txt 2>/dev/null";
        // system() returns a wait status, not an exit code: a worker that exits with 1 gives 256
        // on Linux and macOS, which WEXITSTATUS turns back into 1. A shell that did not exit
        // normally is reported as -1.
        const int raw = std::system(command.c_str());
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(root + "/out.txt");
        std::vector<json> lines;
        // Each line must be a JSON value of its own; anything else makes parse throw and fails the
        // test.
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
    // Builds the request's location from the engine's own catalogue, so that the worker gets the
    // same fields as in a real scan. An unknown id gives a null value.
    json location(const std::string& id) const {
        for (const auto& entry : engine->access_locations())
            if (entry.id == id) return entry.json().value();
        return json();
    }

    std::string root;
    std::string home;
    std::unique_ptr<OVMacEngine> engine;
    std::vector<json> events;
};

TEST_F(ScanMode, KindsChecksAndTheLastLine) {
    int status = 0;
    // The third case has both a protected path and an unknown kind, and the path's message wins,
    // so the path is checked before the kind. The fourth shows that asking for photos does not
    // bypass that check.
    const struct {
        const char* name;
        json location;
        bool photos;
        std::string message;
    } failures[] = {
        {"recovery", {{"path", home + "/Downloads"}, {"kind", "recovery"}}, false, "Unknown scan kind"},
        {"unknown", {{"path", home + "/Downloads"}, {"kind", "other"}}, false, "Unknown scan kind"},
        {"a protected path first",
         {{"path", home + "/Library/Mobile Documents"}, {"kind", "other"}},
         false,
         "Protected location"},
        {"photos on a protected path",
         {{"path", home + "/Library/Mobile Documents"}, {"kind", "personal"}},
         true,
         "Protected location"},
    };
    // The protected folder really exists, so the refusal cannot come from a missing path.
    stdfs::create_directories(home + "/Library/Mobile Documents");
    for (const auto& c : failures) {
        const auto lines = scan_lines({{"location", c.location}, {"photos", c.photos}}, status);
        EXPECT_EQ(status, 1) << c.name;
        ASSERT_FALSE(lines.empty()) << c.name;
        // The ready line comes before any failure, so the error is looked for at the end of the
        // output.
        EXPECT_EQ(lines.back()["type"], "error") << c.name;
        EXPECT_EQ(lines.back()["message"], c.message) << c.name;
    }

    // A candidate key that is no decimal integer is dropped; the rest arrive again in the final checkpoint.
    const auto lines = scan_lines({{"location", location("mail")},
                                   {"jobId", "j"},
                                   {"children", json::array()},
                                   {"duplicateCandidates", {{"4096", {"/x/a"}}, {"4k", {"/x/b"}}}}},
                                  status);
    EXPECT_EQ(status, 0);
    // At least three lines: ready, progress and the final checkpoint. Further ones may come
    // between, which is why the checkpoint is taken from the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "workerReady");
    EXPECT_EQ(lines[1]["type"], "progress");
    EXPECT_EQ(lines[1]["label"], "Mail storage");
    EXPECT_EQ(lines[1]["jobId"], "j");
    const json& final = lines.back();
    EXPECT_EQ(final["type"], "checkpoint");
    EXPECT_EQ(final["final"], true);
    // "4096" is a whole decimal number and stays; "4k" is not, and its path is gone with it.
    EXPECT_EQ(final["duplicateCandidates"], json({{"4096", {"/x/a"}}}));
    // The analysis finding travels only here.
    ASSERT_EQ(final["items"].size(), 1u);
    EXPECT_EQ(final["items"][0]["item"]["category"], "Protected app data");
    EXPECT_EQ(final["items"][0]["item"]["fileCount"], 0);  // no verified children
    for (const auto& line : lines) EXPECT_NE(line["type"], "finding");

    // This location has only a path and a kind, and the request has no jobId, so both the label
    // and the job id fall back to defaults.
    const auto defaults = scan_lines({{"location", {{"path", home + "/Downloads"}, {"kind", "personal"}}}}, status);
    EXPECT_EQ(status, 0);
    // at() fails the test with an exception if the progress line is absent, where plain indexing
    // would read past the end.
    EXPECT_EQ(defaults.at(1)["label"], "Scanning");
    EXPECT_EQ(defaults.at(1)["jobId"], "read-worker");
}

TEST_F(ScanMode, ADigestFromTheRequestIsUsedWhileTheFileIsUnchanged) {
    // 2 << 20 is 2,097,152 bytes, and both files get the same content, so they are true duplicates
    // of each other.
    const std::string content(2 << 20, 'q');
    write("Downloads/a.bin", content);
    write("Desktop/b.bin", content);
    const std::string a = home + "/Downloads/a.bin";
    // Read after the file is written, since the cached digest counts only while this identity
    // still matches the file.
    const auto identity = ov_json::to_value(OVIdentity::read(a).value()).value();
    const std::string size = std::to_string(content.size());
    for (const bool cached : {false, true}) {
        // Only Desktop is scanned. a.bin lies outside it and reaches the worker as a candidate
        // under its size, "2097152", the way an earlier location's files would.
        json request = {{"location", location("desktop")}, {"duplicateCandidates", {{size, {a}}}}};
        // The cached digest is deliberately not the real one. If the worker trusts the cache,
        // a.bin no longer equals b.bin; if it hashed the file again, they would still match.
        if (cached) request["digestCache"] = {{a, {{"identity", identity}, {"digest", std::string(64, 'f')}}}};
        int status = 0;
        const auto lines = scan_lines(request, status);
        ASSERT_EQ(status, 0) << lines.back().dump();
        const json& final = lines.back();
        // A fresh digest of a.bin matches b.bin; the cached one does not.
        EXPECT_EQ(final["duplicateGroups"].contains(a), !cached);
        if (cached) {
            // The digest taken from the request is passed on unchanged in the final checkpoint.
            EXPECT_EQ(final["digestCache"][a]["digest"], std::string(64, 'f'));
        }
    }
}

TEST_F(ScanMode, CopiesInTwoLocationsBecomeOneGroupAcrossWorkers) {
    const std::string content(2 << 20, 'c');
    write("Downloads/copy.bin", content);
    write("Desktop/copy.bin", content);
    // The scan needs a token, and the token needs a ready probe for each location, so these steps
    // cannot be reordered.
    engine->begin_access_preparation();
    for (const char* id : {"downloads", "desktop"})
        ASSERT_EQ(engine->probe_access("prepare", id, std::nullopt, std::nullopt).value()["status"], "ready") << id;
    const auto frozen = engine->freeze_access({"downloads", "desktop"}, std::nullopt);
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(engine->scan_prepared("scan", (*frozen)["token"], false));

    // Two equal files give one finding, not two: the copy to keep is not reported as a duplicate.
    std::vector<json> duplicates;
    for (const auto& [id, finding] : engine->scan_state.findings)
        if (finding.json["category"] == "Exact duplicates") duplicates.push_back(finding.json);
    ASSERT_EQ(duplicates.size(), 1u);
    EXPECT_EQ(duplicates[0]["path"], home + "/Downloads/copy.bin");  // the keeper is the other one
    // The group is stored under the path of the kept copy and lists that copy first.
    EXPECT_EQ(engine->scan_state.duplicate_groups.at(home + "/Desktop/copy.bin"),
              (std::vector<std::string>{home + "/Desktop/copy.bin", home + "/Downloads/copy.bin"}));
    // The summary must be the last event, after both locations have been counted.
    const json& complete = events.back();
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_EQ(complete["completedLocations"], 2);
    EXPECT_EQ(complete["failedLocations"], 0);
}

TEST_F(ScanMode, APhotoReviewTravelsInTheFinalCheckpoint) {
    namespace pvt = platform::vision::testing;
    // 40 by 30 pixels at four bytes each is 4,800 bytes, all 120: an evenly coloured picture
    // without any detail, which the photo check is expected to report.
    const pvt::Picture flat{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 120)};
    const auto png = pvt::encode(flat, pvt::Encoding::png);
    write("Desktop/flat.png", std::string(png.begin(), png.end()));
    int status = 0;
    const auto lines = scan_lines({{"location", location("desktop")}, {"photos", true}, {"jobId", "p"}}, status);
    ASSERT_EQ(status, 0) << lines.back().dump();
    const json& final = lines.back();
    EXPECT_EQ(final["type"], "checkpoint");
    EXPECT_EQ(final["final"], true);
    // The worker hands over the finding inside its last line, so exactly one item is expected
    // there.
    ASSERT_EQ(final["items"].size(), 1u);
    EXPECT_EQ(final["items"][0]["item"]["title"], "Review flat.png");
    EXPECT_EQ(final["items"][0]["item"]["category"], "Photo quality");

    // Through a prepared scan the parent engine holds the finding.
    engine->begin_access_preparation();
    // The direct run above left nothing in the engine, so the location still has to be probed and
    // frozen before it can be scanned.
    ASSERT_EQ(engine->probe_access("prepare", "desktop", std::nullopt, std::nullopt).value()["status"], "ready");
    const auto frozen = engine->freeze_access({"desktop"}, std::nullopt);
    ASSERT_TRUE(frozen);
    // The last argument asks for the photo review; the duplicate test above passes false.
    ASSERT_TRUE(engine->scan_prepared("scan", (*frozen)["token"], true));
    ASSERT_EQ(engine->scan_state.findings.size(), 1u);
    const auto& finding = engine->scan_state.findings.begin()->second;
    EXPECT_EQ(finding.url, home + "/Desktop/flat.png");
    EXPECT_EQ(finding.json["thumbnailPaths"].size(), 1u);
    // The engine's finding also carries a snapshot of the file, beside the JSON that describes it.
    EXPECT_TRUE(finding.snapshot);
}

}  // namespace
