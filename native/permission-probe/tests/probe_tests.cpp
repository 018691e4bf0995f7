/*
 * Runs the probe as a separate process and checks its exit status, its stderr and the JSON report
 * it leaves. The fixture builds a fresh bundle for each test around a copy of the driver program,
 * and a test then supplies the worker, mostly as a short shell script, before it calls probe or
 * run. The request, the report and the temporary folder sit side by side under one root, which
 * lets expect_clean tell a run's leftovers from the files the test itself made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <platform/process/process.hpp>
#include "test_support/temp_dir.hpp"

namespace pp = platform::process;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Spelled out here and not taken from the header, so a change of the flag there makes these tests
// fail.
constexpr const char* kFlag = "--orvane-engine-permission-probe";

// A file that can't be opened reads as empty text, on which json::parse then throws.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, closed at the end of its statement, so the content is complete before
// the mode changes. chmod sets the mode exactly, whatever the umask.
void write(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Only the permission bits, and those of a link itself; 0 when the path does not exist.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Outcome {
    int exit = -1;
    std::string errors;
    std::string output;
};

// A bundle X.app holding a copy of the driver as its executable, with the
// worker script the test gives at Contents/Helpers/ov-worker.
class Probe : public ::testing::Test {
protected:
    test_support::TempDir dir_{"ov-probe"};  // first made, last gone

    void SetUp() override {
        root_ = dir_.path();
        // The probe gets this as TMPDIR. It holds nothing else, so after a run it must be empty.
        tmp_ = root_ + "/tmp";
        bundle_ = root_ + "/X.app";
        stdfs::create_directories(tmp_);
        stdfs::create_directories(bundle_ + "/Contents/MacOS");
        stdfs::create_directories(bundle_ + "/Contents/Helpers");
        // Copied and not linked: the probe resolves /proc/self/exe, and a link would lead it out
        // of this bundle to the build folder.
        stdfs::copy_file(OV_PROBE_DRIVER, bundle_ + "/Contents/MacOS/X");
        write(bundle_ + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.probe</string></dict></plist>\n");
        // A valid request by default. The root need not exist, because the scripted workers never
        // look at it.
        write(request_path(), json{{"jobId", "permissions"}, {"roots", {"/nowhere"}}}.dump());
    }
    std::string request_path() const { return root_ + "/request.json"; }
    std::string report_path() const { return root_ + "/report.json"; }
    std::string worker_path() const { return bundle_ + "/Contents/Helpers/ov-worker"; }
    // Replaces any earlier script, so a test can call it once per case; the execute bits let the
    // probe launch it.
    void worker(const std::string& body) { write(worker_path(), "#!/bin/sh\n" + body + "\n", 0755); }

    Outcome run(std::vector<std::string> arguments, std::chrono::milliseconds deadline = 50000ms) const {
        pp::SpawnOptions options;
        options.program = bundle_ + "/Contents/MacOS/X";
        options.arguments = std::move(arguments);
        // The driver starts with just these variables, so the TMPDIR of the machine running the
        // tests has no influence.
        options.environment = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp_, "MARK=" + root_ + "/ran",
                               "OV_TEST_PROBE_DEADLINE_MS=" + std::to_string(deadline.count())};
        options.errors = pp::Stdio::Pipe;
        pp::RunLimits limits;
        // Bounds the driver as a whole, and is shorter than the probe's default deadline of 50 s.
        limits.deadline = 30s;
        auto ran = pp::run(options, limits);
        // Thrown because a value must be returned; the test then fails with the text of the error.
        if (!ran) throw std::runtime_error(ran.error().text());
        return {ran->status.status(), ran->errors.kept, ran->output.kept};
    }
    Outcome probe(std::chrono::milliseconds deadline = 50000ms) const {
        return run({kFlag, request_path(), report_path()}, deadline);
    }
    // Reads the file anew on every call, and throws when it is missing or not JSON.
    json report() const { return json::parse(read(report_path())); }
    bool worker_ran() const { return stdfs::exists(root_ + "/ran"); }
    // Nothing of a run may stay in the temporary folder.
    void expect_clean() const { EXPECT_TRUE(stdfs::is_empty(tmp_)) << "left in " << tmp_; }

    std::string root_, tmp_, bundle_;
};

TEST_F(Probe, WithoutTheFlagTheApplicationStartsAndWithoutBothPathsItExits2) {
    EXPECT_EQ(run({"--other"}).output, "application\n");
    // No path, one path, and one path with another argument before the flag. The last has three
    // arguments in all, so it shows that the count starts at the flag.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {kFlag}, {kFlag, request_path()}, {"--x", kFlag, request_path()}}) {
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_EQ(outcome.errors, "Permission probe requires request and report paths\n");
    }
    // The paths are counted before anything is run or written.
    EXPECT_FALSE(stdfs::exists(report_path()));
    expect_clean();
}

TEST_F(Probe, BadRequestsAreReportedWithoutStartingTheWorker) {
    // This worker would exit 0, so a status of 1 together with "workerExit" -1 shows that the
    // request was refused before the launch.
    worker("touch \"$MARK\"; exit 0");
    struct Case {
        const char* what;
        std::optional<std::string> request;  // none: no file
        std::string error;                   // empty: any text
    };
    const Case cases[] = {
        {"another job", R"({"jobId":"scan","roots":["/a"]})", "Invalid permission-probe request"},
        {"job not text", R"({"jobId":1,"roots":["/a"]})", "Invalid permission-probe request"},
        {"no roots", R"({"jobId":"permissions"})", "Invalid permission-probe request"},
        {"empty roots", R"({"jobId":"permissions","roots":[]})", "Invalid permission-probe request"},
        {"a root not text", R"({"jobId":"permissions","roots":["/a",2]})", "Invalid permission-probe request"},
        {"an array", R"([{"jobId":"permissions","roots":["/a"]}])", "Invalid permission-probe request"},
        {"not JSON", "{nope", ""},
        {"a bare text", "\"permissions\"", "JSON text is not an object or an array"},
        {"no file", std::nullopt, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed in each round so that the case without a request finds no file left by the one
        // before.
        stdfs::remove(request_path());
        if (c.request) write(request_path(), *c.request);
        EXPECT_EQ(probe().exit, 1);
        const json r = report();
        ASSERT_TRUE(r.contains("error"));
        if (!c.error.empty()) {
            EXPECT_EQ(r["error"], c.error);
        } else {
            // The wording for malformed JSON is the parser's own, so only its presence is checked.
            EXPECT_FALSE(r["error"].get<std::string>().empty());
        }
        EXPECT_EQ(r["workerExit"], -1);
        EXPECT_FALSE(r.contains("events"));
        // Both host fields are set before the request is read, so they appear even when that
        // fails.
        EXPECT_EQ(r["hostBundle"], "com.example.probe");
        EXPECT_EQ(r["workerPath"], worker_path());
        EXPECT_FALSE(worker_ran());
        expect_clean();
    }
}

TEST_F(Probe, EventsOfTheWorkerInASortedPrettyReport) {
    // The worker also says what its output file and folder look like.
    worker(R"sh(out=$(readlink /proc/$$/fd/1)
printf '{"a":1}\n[2,3]\n{"file":"%s","folder":"%s","args":"%s %s"}\n\n' \
  "$(stat -c %a "$out")" "$(stat -c %a "$(dirname "$out")")" "$1" "$2"
exit 0)sh");
    // The script prints three documents and then an empty line, and takes the modes from the file
    // behind its own stdout.
    const auto outcome = probe();
    EXPECT_EQ(outcome.exit, 0) << outcome.errors;
    const std::string text = read(report_path());
    const json r = json::parse(text);
    ASSERT_TRUE(r.contains("events")) << text;
    // The empty line at the end adds no event and is no error.
    ASSERT_EQ(r["events"].size(), 3u);
    EXPECT_EQ(r["events"][0], json({{"a", 1}}));
    EXPECT_EQ(r["events"][1], json::parse("[2,3]"));
    EXPECT_EQ(r["events"][2]["file"], "600");
    EXPECT_EQ(r["events"][2]["folder"], "700");
    EXPECT_EQ(r["events"][2]["args"], "--request " + request_path());
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(r["workerExit"], 0);
    // Equal text also means an indent of two spaces and no newline after the closing brace.
    EXPECT_EQ(text, r.dump(2)) << "pretty-printed with sorted keys";
    EXPECT_LT(text.find("\"events\""), text.find("\"hostBundle\""));
    EXPECT_LT(text.find("\"hostBundle\""), text.find("\"workerExit\""));
    // The two names differ first at their seventh letter, where E sorts before P.
    EXPECT_LT(text.find("\"workerExit\""), text.find("\"workerPath\""));
    EXPECT_EQ(mode_of(report_path()), 0600u);
    expect_clean();
}

// The first two cases leave an "error" in the report and still exit 0, while the worker that fails
// with good events exits 1.
TEST_F(Probe, TheExitFollowsTheWorkerWhateverItsOutput) {
    struct Case {
        const char* what;
        std::string body;
        // For a worker ended by a signal, this is the signal's number.
        int worker_exit;
        bool events;
        int exit;
    };
    const Case cases[] = {
        {"a line that is not JSON", "echo '{\"a\":1}'; echo 'not json'; exit 0", 0, false, 0},
        {"a bare number line", "echo 7; exit 0", 0, false, 0},
        {"failed with events", "echo '{\"type\":\"error\"}'; exit 3", 3, true, 1},
        {"no output", "exit 0", 0, true, 0},
        {"ended by a signal", "kill -USR1 $$", SIGUSR1, true, 1},
        {"invalid UTF-8 in a text", "printf '{\"p\":\"\\377\"}\\n'; exit 0", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        worker(c.body);
        EXPECT_EQ(probe().exit, c.exit);
        const json r = report();
        EXPECT_EQ(r["workerExit"], c.worker_exit);
        EXPECT_EQ(r.contains("events"), c.events);
        // Exactly one of the two members is present, whatever the case.
        EXPECT_EQ(r.contains("error"), !c.events);
        expect_clean();
    }
    // Reads the report of the last case, so the invalid UTF-8 case must stay at the end of the
    // table.
    EXPECT_EQ(report()["events"][0]["p"], "\xEF\xBF\xBD") << "replaced, not refused";
}

TEST_F(Probe, AWorkerPastTheDeadlineIsTerminatedThenKilled) {
    // The worker that ignores the request says when its trap is set. A busy
    // machine may reach the deadline before that, when the request still ends
    // it, so that round is tried again with a longer deadline, always far
    // short of the sleeper's own 30 s.
    const std::string trapped = root_ + "/trapped";
    struct Case {
        const char* what;
        std::string body;
        int worker_exit;
    };
    // exec makes the sleeper take the shell's place, so the signal ends it directly and shows as
    // SIGTERM.
    const Case cases[] = {
        {"ends on the request", "exec sleep 30", SIGTERM},
        {"ignores it", "trap '' TERM; : > '" + trapped + "'; while :; do sleep 0.05; done", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        worker(c.body);
        // Only the worker that must survive SIGTERM has to have its trap set in time.
        const bool needs_trap = c.worker_exit == SIGKILL;
        bool ready = false;
        // The rounds are 300, 600, 1200, 2400 and 4800 ms; the next, 9600, is over the limit. The
        // first case is ready after one round.
        for (auto deadline = 300ms; !ready && deadline <= 6400ms; deadline *= 2) {
            // A mark from an earlier round would make this one look ready.
            stdfs::remove(trapped);
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(probe(deadline).exit, 1);
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_GE(took, deadline);
            // At most 4.8 + 15 = 19.8 s, so waiting out the 30 s sleep would fail here.
            EXPECT_LT(took, deadline + 15s) << "waited for the worker's own end";
            ready = !needs_trap || stdfs::exists(trapped);
            // Without the trap the worker may have ended by SIGTERM, so the expected signal holds
            // only for a ready round.
            if (ready) EXPECT_EQ(report()["workerExit"], c.worker_exit);
            expect_clean();
        }
        EXPECT_TRUE(ready) << "the worker never set its trap";
    }
}

TEST_F(Probe, FailuresToRunOrToSaveTheReport) {
    // No worker in the bundle: it cannot be launched.
    EXPECT_EQ(probe().exit, 1);
    EXPECT_EQ(report()["error"], "No such file or directory");
    EXPECT_EQ(report()["workerExit"], -1);
    expect_clean();

    worker("exit 0");
    // The worker succeeds here, so the status of 1 comes from the missing report folder alone.
    const auto outcome = run({kFlag, request_path(), root_ + "/missing/report.json"});
    EXPECT_EQ(outcome.exit, 1);
    EXPECT_EQ(outcome.errors,
              "Unable to save permission evidence: No such file or directory (os error 2)\n");

    // A temporary folder that cannot hold the run's folder.
    stdfs::remove_all(tmp_);
    // With TMPDIR gone the run's folder can't be made. The report is still saved, since it lies
    // outside that folder.
    EXPECT_EQ(probe().exit, 1);
    EXPECT_EQ(report()["error"], "No such file or directory");
    stdfs::create_directory(tmp_);
}

TEST_F(Probe, TheRealWorkerOnATemporaryRoot) {
    stdfs::remove(worker_path());
    // The built worker takes the script's place, so the arguments and output format the probe
    // relies on are checked against the real program.
    stdfs::create_symlink(OV_WORKER_PATH, worker_path());
    const std::string scanned = root_ + "/scanned";
    stdfs::create_directories(scanned + "/sub");
    write(scanned + "/sub/a.txt", "content");
    write(request_path(), json{{"jobId", "permissions"}, {"roots", {scanned}}}.dump());
    const auto outcome = probe();
    const json r = report();
    EXPECT_EQ(outcome.exit, 0) << r.dump(2);
    EXPECT_EQ(r["workerExit"], 0);
    ASSERT_TRUE(r.contains("events"));
    ASSERT_FALSE(r["events"].empty());
    // The worker's last event carries the job id of the request.
    EXPECT_EQ(r["events"].back()["jobId"], "permissions");
    expect_clean();
}

}  // namespace
