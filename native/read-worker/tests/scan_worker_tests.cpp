// Runs the built tarnwell-scan-worker as the file engine would, and as a
// parent that went wrong would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <ov_native/engine.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// These tests start the built worker as a child process and judge it by its exit status and what
// it writes to its two output streams. run_worker does the fork, exec and reading; the fixture's
// probe() wraps it with a request file, folder modes and a change of user, and access() picks out
// the answer line. The cases go from the ready line and its bundle information, through exit
// statuses and closed output, to the outcomes of folder probes and of recovery probes against
// saved history sessions.
constexpr uid_t kNobody = 65534;
// Has to equal, byte for byte, the text that the worker's main writes to standard error when its
// flag is missing.
const std::string kRefusal = "This helper accepts read-only scan requests from tarnwell.\n";

// Pipe collects the output. Closed starts the worker without descriptor 1. Broken gives it a pipe
// that nobody reads. The last two make its first write fail in different ways.
enum class Output { Pipe, Closed, Broken };

// A status of -1 means the worker did not exit by itself, for example because a signal ended it.
struct WorkerRun {
    int status = -1;
    std::string out;
    std::string err;
    // Empty output gives an empty list, and the newline at the end adds no extra entry. A line
    // that is not JSON makes parse throw and fails the test.
    std::vector<json> lines() const {
        std::vector<json> parsed;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line));
        return parsed;
    }
};

// Reads until end of file, which arrives only when every write end of the pipe is closed. A read
// interrupted by a signal is repeated; any other error ends the loop with the text gathered so
// far.
std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the worker with `arguments` after argv[0]; as root, permission cases
// drop to uid 65534 first, since root reads everything.
WorkerRun run_worker(const std::vector<std::string>& arguments, Output output = Output::Pipe,
                     bool unprivileged = false, const std::string& program = TARNWELL_SCAN_WORKER) {
    int out[2];
    int err[2];
    // The pipe descriptors close on exec, while the copies made by dup2 do not carry that flag.
    // The worker therefore holds only its standard streams, and the pipes end when it does.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // The read end is closed before the fork, so no process has it open and a write by the worker
    // fails with EPIPE.
    if (output == Output::Broken) {
        ::close(out[0]);
        // Marks the descriptor as gone, so that the parent skips reading it further down.
        out[0] = -1;
    }
    // The strings own the text that argv points into, so this vector must not change once the
    // pointers are taken. All of it is built before the fork, leaving the child only system calls
    // to make.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups are dropped before the user, because after setuid the process may no longer
        // change them. A failure exits with 120, and a failed exec with 127, both distinct from
        // the statuses these tests expect of the worker.
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(120);
        if (output == Output::Closed)
            ::close(1);
        else
            ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    WorkerRun run;
    // With a broken output there is nothing to collect, and run.out stays empty.
    if (out[0] >= 0) {
        run.out = read_all(out[0]);
        ::close(out[0]);
    }
    run.err = read_all(err[0]);
    ::close(err[0]);
    int status = 0;
    // Waiting reaps the child and gets its status; a wait interrupted by a signal is started
    // again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ScanWorker : public ::testing::Test {
protected:
    test_support::TempDir dir_{"scan-worker"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
        home = root + "/home";
        stdfs::create_directories(home);
    }

    // Makes the folder at once but only notes its mode. The mode takes effect in probe(), so a
    // test that calls run_worker directly still sees the folder as it was created.
    std::string folder(const std::string& relative, mode_t mode = 0700) {
        const std::string path = root + "/" + relative;
        stdfs::create_directories(path);
        modes.emplace_back(path, mode);
        return path;
    }
    // Files are numbered, so a table of cases can prepare all its requests first without one
    // overwriting another.
    std::string request(const json& value) {
        const std::string path = root + "/request-" + std::to_string(requests++) + ".json";
        std::ofstream(path) << value.dump();
        return path;
    }
    // A complete, valid probe request. Tests change or remove single entries, or add others such
    // as sessionId or history.
    json probe_request(const std::string& path, const std::string& kind) const {
        return {{"home", home}, {"mode", "probe"}, {"location", {{"path", path}, {"kind", kind}, {"title", "T"}}}};
    }
    // Modes are set last, so a locked folder can still be filled first; the
    // tree goes to uid 65534 so that the dropped worker owns its home.
    WorkerRun probe(const json& value) {
        // Written before ownership is handed over, so that the request file too belongs to the
        // user the worker runs as.
        const std::string file = request(value);
        if (::geteuid() == 0)
            for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
                (void)::lchown(it->path().c_str(), kNobody, kNobody);
        (void)::chown(root.c_str(), kNobody, kNobody);
        // Goes from the last noted folder to the first, so a parent noted before its children is
        // changed after them, while they can still be reached.
        for (auto it = modes.rbegin(); it != modes.rend(); ++it) ::chmod(it->first.c_str(), it->second);
        return run_worker({"--orvane-read-worker", file}, Output::Pipe, true);
    }
    // The probe's one access line, after the ready line and any progress.
    static json access(const WorkerRun& run) {
        // Also checks the exit status: a refused folder is still a served request and ends with 0.
        // Without any output the result is a null value, which then fails the caller's comparison.
        const auto lines = run.lines();
        EXPECT_EQ(run.status, 0) << run.out;
        if (lines.empty()) return json();
        EXPECT_EQ(lines.front()["type"], "workerReady");
        EXPECT_EQ(lines.back()["type"], "access");
        return lines.back();
    }
    // Labels are kept in the order written. Tests that expect several sort them first, as the
    // order of a folder listing is not fixed.
    static std::vector<std::string> progress_labels(const WorkerRun& run) {
        std::vector<std::string> out;
        for (const auto& line : run.lines())
            if (line["type"] == "probeProgress") out.push_back(line["label"]);
        return out;
    }

    std::string root;
    std::string home;
    std::vector<std::pair<std::string, mode_t>> modes;
    int requests = 0;
};

TEST_F(ScanWorker, TheReadyLineComesFirstAsOneObjectLine) {
    // The flag without a request file: the worker still announces itself, then exits with 2
    // because there is nothing to serve.
    const auto run = run_worker({"--orvane-read-worker"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    // The first newline is also the last character, which proves there is exactly one line and
    // that it is terminated.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    const json ready = json::parse(run.out);
    EXPECT_EQ(ready, json({{"type", "workerReady"}, {"backgroundOnly", true}, {"activationPolicy", 2}}));
}

// The shipped bundle information holds what the system and the parent read
// of the worker.
TEST(ScanWorkerInfo, TheShippedBundleInformationIsABackgroundOnlyApplication) {
    std::ifstream in(TARNWELL_SCAN_WORKER_INFO);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
    // A missing key and a value of another type both give "(not text)", which cannot be confused
    // with an empty string. libplist allocates the text, so it is freed after copying; the item
    // itself belongs to the dictionary and is not freed.
    const auto text_of = [&](const char* key) -> std::string {
        plist_t item = plist_dict_get_item(root, key);
        if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return "(not text)";
        char* value = nullptr;
        plist_get_string_val(item, &value);
        std::string out = value != nullptr ? value : "";
        ::free(value);
        return out;
    };
    EXPECT_EQ(text_of("CFBundleIdentifier"), "com.orvane.orvane.scan-worker");
    EXPECT_EQ(text_of("CFBundleName"), "tarnwell scan worker");
    EXPECT_EQ(text_of("CFBundleExecutable"), "tarnwell-scan-worker");
    EXPECT_EQ(text_of("CFBundlePackageType"), "APPL");
    EXPECT_EQ(text_of("LSMinimumSystemVersion"), "12.0");
    plist_t background = plist_dict_get_item(root, "LSBackgroundOnly");
    ASSERT_NE(background, nullptr);
    // The type is checked before the value, because a text such as "YES" does not count as
    // background-only, as the next test shows.
    ASSERT_EQ(plist_get_node_type(background), PLIST_BOOLEAN);
    std::uint8_t value = 0;
    plist_get_bool_val(background, &value);
    EXPECT_EQ(value, 1);
    // Five texts and one boolean make six, so any added key fails here until the test covers it.
    EXPECT_EQ(plist_dict_get_size(root), 6u);
    plist_free(root);
}

// The ready line's values come from the information beside the running
// worker, whatever it says; none, or a damaged one, gives false and regular.
TEST_F(ScanWorker, TheReadyLineReadsTheWorkersOwnBundleInformation) {
    // Wraps the given entries in the smallest complete property list, so each case states only
    // what differs.
    const auto info = [](const std::string& entries) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + entries + "</dict></plist>";
    };
    std::ifstream shipped_in(TARNWELL_SCAN_WORKER_INFO);
    const std::string shipped((std::istreambuf_iterator<char>(shipped_in)), std::istreambuf_iterator<char>());
    // The policy numbers follow AppKit: 0 is regular, 1 accessory and 2 prohibited. LSUIElement
    // gives 1 without making the worker background-only, and a text or false for LSBackgroundOnly
    // gives the same answer as no information.
    const struct {
        const char* name;
        std::optional<std::string> information;
        bool background_only;
        int policy;
    } cases[] = {
        {"the shipped information", shipped, true, 2},
        {"no information", std::nullopt, false, 0},
        {"an accessory", info("<key>LSUIElement</key><true/>"), false, 1},
        {"background-only as a text", info("<key>LSBackgroundOnly</key><string>YES</string>"), false, 0},
        {"background-only false", info("<key>LSBackgroundOnly</key><false/>"), false, 0},
        {"a damaged list", std::string("<plist><dict><key>LSBackgroundOnly"), false, 0},
    };
    int copy = 0;
    for (const auto& c : cases) {
        // Each case has its own bundle folder, copy-1.app, copy-2.app and so on, so that no list
        // from an earlier case lies beside the program.
        const std::string helpers = root + "/copy-" + std::to_string(++copy) + ".app/Contents/Helpers";
        stdfs::create_directories(helpers);
        const std::string program = helpers + "/tarnwell-scan-worker";
        // copy_file keeps the permission bits, so the copy can be executed.
        stdfs::copy_file(TARNWELL_SCAN_WORKER, program);
        // The list is named after the program with ".plist" added. For the case without
        // information no file is written at all.
        if (c.information) std::ofstream(program + ".plist") << *c.information;
        const auto run = run_worker({"--orvane-read-worker"}, Output::Pipe, false, program);
        // No request is given, so the run ends with 2, but the ready line has been written by
        // then.
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_EQ(json::parse(run.out), json({{"type", "workerReady"},
                                               {"backgroundOnly", c.background_only},
                                               {"activationPolicy", c.policy}}))
            << c.name;
    }
}

TEST_F(ScanWorker, ExitStatuses) {
    // This path is never created.
    const std::string missing = root + "/missing.json";
    const std::string array = request(json::array({1}));
    const std::string broken = root + "/broken.json";
    std::ofstream(broken) << "{\"home\":";
    json base = probe_request(root, "selected");
    // Each call changes a fresh copy of the valid request, so a case has exactly one thing wrong
    // and its status can be traced to that.
    auto with = [&](const std::function<void(json&)>& change) {
        json value = base;
        change(value);
        return request(value);
    };
    // Status 2 without lines means the flag was absent; status 2 with only the ready line means
    // there was no usable request; status 1 comes with an error line, here for a file that cannot
    // be read or parsed. The flag may stand anywhere, but the request is the argument after it:
    // with the flag last, the path before it is ignored.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::size_t lines;  // ready line included
        bool error_line;
    } cases[] = {
        {"no arguments", {}, 2, 0, false},
        {"the flag missing", {"--help", missing}, 2, 0, false},
        {"the flag last", {missing, "--orvane-read-worker"}, 2, 1, false},
        {"the flag after others", {"--verbose", "--orvane-read-worker", missing}, 1, 2, true},
        {"a missing file", {"--orvane-read-worker", missing}, 1, 2, true},
        {"a file that is no JSON", {"--orvane-read-worker", broken}, 1, 2, true},
        {"an array", {"--orvane-read-worker", array}, 2, 1, false},
        {"the mode in another case", {"--orvane-read-worker", with([](json& r) { r["mode"] = "Probe"; })}, 2, 1, false},
        {"no mode", {"--orvane-read-worker", with([](json& r) { r.erase("mode"); })}, 2, 1, false},
        {"no home", {"--orvane-read-worker", with([](json& r) { r.erase("home"); })}, 2, 1, false},
        {"a home of another type", {"--orvane-read-worker", with([](json& r) { r["home"] = 1; })}, 2, 1, false},
        {"a location path of another type",
         {"--orvane-read-worker", with([](json& r) { r["location"]["path"] = json::array(); })},
         2,
         1,
         false},
        {"no location kind", {"--orvane-read-worker", with([](json& r) { r["location"].erase("kind"); })}, 2, 1, false},
        {"a served probe", {"--orvane-read-worker", request(base)}, 0, 2, false},
    };
    for (const auto& c : cases) {
        const auto run = run_worker(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name;
        const auto lines = run.lines();
        EXPECT_EQ(lines.size(), c.lines) << c.name << ": " << run.out;
        // The refusal text appears only when there is no ready line. In all other cases standard
        // error stays empty, since errors travel as JSON lines.
        EXPECT_EQ(run.err, c.lines == 0 ? kRefusal : "") << c.name;
        if (!lines.empty()) {
            EXPECT_EQ(lines[0]["type"], "workerReady") << c.name;
        }
        // The size is tested again because a failed EXPECT does not stop the test, and lines[1]
        // would otherwise be out of range.
        if (c.error_line && lines.size() == 2) {
            EXPECT_EQ(lines[1]["type"], "error") << c.name;
            EXPECT_EQ(lines[1]["issueKind"], "failed") << c.name;
            EXPECT_FALSE(lines[1]["message"].get<std::string>().empty()) << c.name;
        }
    }
    // The table only asks for some message; this run fixes the exact wording for a missing file.
    const auto run = run_worker({"--orvane-read-worker", missing});
    EXPECT_EQ(run.lines().at(1)["message"], "No such file or directory (os error 2)");
}

TEST_F(ScanWorker, AClosedOutputEndsTheWorkerWith74) {
    // The request is valid, so 74 can come only from the output. The write that fails is already
    // that of the ready line, before the request is looked at.
    const std::string file = request(probe_request(root, "selected"));
    for (const Output output : {Output::Closed, Output::Broken}) {
        const auto run = run_worker({"--orvane-read-worker", file}, output);
        // Without the worker ignoring broken pipes, the second case would be ended by SIGPIPE and
        // reported here as -1.
        EXPECT_EQ(run.status, 74);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(ScanWorker, ProbeOutcomesAndTheirReasons) {
    const std::string denied = folder("locked/inside", 0700);
    // With mode 0 on the parent, even lstat on the folder inside is refused. The other two locked
    // folders can be examined but not listed, which leads to different reasons below.
    modes.emplace_back(root + "/locked", 0);
    const std::string mail = folder("home/Library/Mail", 0);
    const std::string documents = folder("home/Documents", 0);
    const std::string plain = folder("plain");
    std::ofstream(plain + "/file.txt") << "x";
    folder("plain/sub");

    // The path does not exist, which is a status of its own and not a denial.
    const json missing = access(probe(probe_request(root + "/nothing", "personal")));
    EXPECT_EQ(missing,
              json({{"type", "access"}, {"status", "missing"}, {"reason", "This folder is not present on this Mac."}}));

    // The reason depends on the step that failed and on the kind: an unlistable folder names Full
    // Disk Access for analysis and also Files & Folders for personal. The last two are refused by
    // rule, although the folders themselves can be read.
    const struct {
        const char* name;
        std::string path;
        std::string kind;
        std::string reason;
    } refusals[] = {
        {"lstat refused", denied, "personal", "macOS did not allow access to this location."},
        {"analysis needs Full Disk Access", mail, "analysis",
         "Needs Full Disk Access. Switch on tarnwell in Full Disk Access, then check again."},
        {"others point to Files & Folders", documents, "personal",
         "macOS did not allow access. Review Files & Folders or Full Disk Access in System Settings."},
        {"the path check", home, "known", "Protected location"},
        {"outside the analysis scope", plain, "analysis", "This location is outside the supported analysis scope"},
    };
    for (const auto& c : refusals) {
        const json line = access(probe(probe_request(c.path, c.kind)));
        // The whole object is compared, so a denied answer may carry no children, storage or
        // skipped entries.
        EXPECT_EQ(line, json({{"type", "access"}, {"status", "denied"}, {"reason", c.reason}})) << c.name;
    }

    const auto run = probe(probe_request(plain, "known"));
    const json ready = access(run);
    EXPECT_EQ(ready["status"], "ready");
    // With nothing left out, both entries are absent, not empty.
    EXPECT_FALSE(ready.contains("skipped"));
    EXPECT_FALSE(ready.contains("reason"));
    EXPECT_TRUE(ready["storage"].is_object());
    EXPECT_EQ(ready["storage"]["volumePath"], plain);
    // Sorted before comparing, because directory order differs between file systems.
    auto children = ready["children"].get<std::vector<std::string>>();
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<std::string>{plain + "/file.txt", plain + "/sub"}));
    EXPECT_TRUE(progress_labels(run).empty());  // "known" outside Library/Caches lists without the filter
}

TEST_F(ScanWorker, PrivateFoldersAreSkippedWithACountedReason) {
    const std::string support = folder("home/Library/Application Support");
    // Mode 0 would make this folder private like the one named locked, yet it is expected among
    // the children and not among the skipped.
    folder("home/Library/Application Support/Orvane", 0);  // the application's own folder
    folder("home/Library/Application Support/readable");
    folder("home/Library/Application Support/locked", 0);
    std::ofstream(support + "/file.plist") << "x";

    const auto one = probe(probe_request(support, "analysis"));
    const json line = access(one);
    // Only the folder's name is reported here, while children holds full paths.
    EXPECT_EQ(line["skipped"], json({"locked"}));
    EXPECT_EQ(line["reason"],
              "1 folder macOS keeps private will be skipped (locked). Full Disk Access can include it.");
    auto children = line["children"].get<std::vector<std::string>>();
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children,
              (std::vector<std::string>{support + "/Orvane", support + "/file.plist", support + "/readable"}));
    // Progress is reported only for the readable folder: the file, the locked folder and the
    // application's own folder give no label.
    EXPECT_EQ(progress_labels(one), std::vector<std::string>{"readable"});

    // With the history elsewhere, the same folder is only one more private one.
    for (const char* name : {"l2", "l3", "l4"}) folder("home/Library/Application Support/" + std::string(name), 0);
    json elsewhere = probe_request(support, "analysis");
    // Names another history folder in the request, so Orvane under Application Support loses its
    // special treatment.
    elsewhere["history"] = root + "/history";
    const json five = access(probe(elsewhere));
    const auto skipped = five["skipped"].get<std::vector<std::string>>();
    // locked, l2, l3, l4 and now Orvane make five. The reason names the first three in the order
    // skipped and shortens the rest to an ellipsis. ASSERT stops the test before the indexing
    // below if there are fewer.
    ASSERT_EQ(skipped.size(), 5u);
    EXPECT_EQ(five["reason"], "5 folders macOS keeps private will be skipped (" + skipped[0] + ", " + skipped[1] +
                                  ", " + skipped[2] + ", …). Full Disk Access can include them.");
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), "Orvane"), skipped.end());
}

TEST_F(ScanWorker, ContainersAreJudgedByTheirDataFolder) {
    const std::string containers = folder("home/Library/Containers");
    folder("home/Library/Containers/com.open/Data");
    // The container itself can be opened; only its Data folder is locked. That is enough for the
    // whole container to be skipped, under the container's name.
    folder("home/Library/Containers/com.closed/Data", 0);
    // A container without a Data folder has nothing that refuses access, so it counts as readable.
    folder("home/Library/Containers/com.bare");
    const auto run = probe(probe_request(containers, "analysis"));
    const json line = access(run);
    EXPECT_EQ(line["skipped"], json({"com.closed"}));
    auto labels = progress_labels(run);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"com.bare", "com.open"}));
}

TEST_F(ScanWorker, RecoveryProbesRefuseMalformedAndUnknownSessions) {
    // A text that is no UUID, a proper UUID that no session was saved under, and a number instead
    // of a text all end in the same error, so the answer does not tell them apart.
    for (const json& session : {json("not-a-uuid"), json("0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B"), json(5)}) {
        json value = probe_request(home + "/.Trash", "recovery");
        value["mode"] = "probeRecovery";
        value["sessionId"] = session;
        // The modes and the user are left alone here, because the request fails on the session and
        // not on permissions.
        const auto run = run_worker({"--orvane-read-worker", request(value)});
        EXPECT_EQ(run.status, 1);
        const auto lines = run.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1],
                  json({{"type", "error"}, {"message", "Unknown recovery session"}, {"issueKind", "failed"}}));
    }
}

TEST_F(ScanWorker, RecoveryProbesVerifyTheRecordedTrashItems) {
    using ov_native::OVHistoryItem;
    using ov_native::OVHistorySession;
    // This engine only writes the history and takes snapshots. It shares the fixture home with the
    // worker, which finds the saved sessions there.
    ov_native::OVMacEngine engine(home);
    stdfs::create_directories(home + "/.Trash");
    // Makes a folder in the Trash with one file and records it as trashed. Identity and snapshot
    // are taken after the file is written, so an item left alone afterwards still matches its
    // record.
    auto in_trash = [&](const std::string& name) {
        const std::string path = home + "/.Trash/" + name;
        stdfs::create_directories(path);
        std::ofstream(path + "/file") << name;
        return OVHistoryItem{name, home + "/" + name, path, 4, "trashed", *ov_native::OVIdentity::read(path),
                             *engine.snapshot(path, "", false, true)};
    };
    const OVHistoryItem first = in_trash("first");
    const OVHistoryItem second = in_trash("second");
    OVHistoryItem changed = in_trash("changed");
    // Appending after the snapshot means the item is still present but no longer what was
    // recorded.
    std::ofstream(changed.trash + "/file", std::ios::app) << "more";
    OVHistoryItem gone = in_trash("gone");
    // Removed only after it was recorded, so the session refers to a path that no longer exists.
    stdfs::remove_all(gone.trash);
    OVHistoryItem pending{"p", home + "/p", "", 1, "pendingTrash", first.trash_identity, first.tree};
    // Same path, identity and tree as the first item, which is still in the Trash; only the state
    // differs, so only the state can exclude it.
    OVHistoryItem restored = first;
    restored.state = "restored";

    const std::string ready = "00000000-0000-4000-8000-000000000001";
    const std::string all = "00000000-0000-4000-8000-000000000002";
    const std::string none_trashed = "00000000-0000-4000-8000-000000000003";
    const std::string none_accessible = "00000000-0000-4000-8000-000000000004";
    // Of the four items, first and second can be verified and changed cannot. The pending one is
    // in neither number, which gives the "2 recorded files" and "1 unavailable" expected below.
    ASSERT_TRUE(engine.save(OVHistorySession{ready, 1, {first, pending, changed, second}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{all, 2, {second}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{none_trashed, 3, {restored, pending}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{none_accessible, 4, {gone, changed}, std::nullopt}));
    const std::string folder = home + "/Library/Application Support/Orvane/History";
    // The session file is read before any worker runs, for comparison at the end.
    std::ifstream before_file(folder + "/" + ready + ".json");
    const std::string before((std::istreambuf_iterator<char>(before_file)), std::istreambuf_iterator<char>());

    auto run = [&](const std::string& session) {
        json value = probe_request(home + "/.Trash", "recovery");
        value["mode"] = "probeRecovery";
        value["sessionId"] = session;
        return run_worker({"--orvane-read-worker", request(value)});
    };
    const auto both = run(ready);
    ASSERT_EQ(both.status, 0) << both.out;
    // The paths keep the order of the session, with the unusable items left out.
    EXPECT_EQ(both.lines().back(),
              json({{"type", "access"},
                    {"status", "ready"},
                    {"paths", {first.trash, second.trash}},
                    {"reason", "2 recorded files are accessible; 1 unavailable files will be skipped. Full Trash "
                               "access was not requested."}}));
    // A session with one good item: the count of unavailable files is stated even when it is 0.
    const auto one = run(all);
    ASSERT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.lines().back()["reason"],
              "1 recorded files are accessible; 0 unavailable files will be skipped. Full Trash access was not "
              "requested.");

    // The first session has no item in the trashed state at all. The second has two, one gone and
    // one changed, so there was something to check but none of it passed. Each has its own
    // message.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {none_trashed, "This session has no recorded files available to restore"},
        {none_accessible,
         "The recorded files could not be verified. Review them in Finder or grant Full Disk Access, then check "
         "again."},
    };
    for (const auto& [session, message] : refusals) {
        const auto refused = run(session);
        // If nothing can be restored, the worker reports an error with status 1, not an access
        // line with an empty list.
        EXPECT_EQ(refused.status, 1) << session;
        ASSERT_FALSE(refused.lines().empty());
        EXPECT_EQ(refused.lines().back(), json({{"type", "error"}, {"message", message}, {"issueKind", "failed"}}));
    }
    // Probing must only read: the session with the pending item has to be the same, byte for byte,
    // after the runs.
    std::ifstream after_file(folder + "/" + ready + ".json");
    const std::string after((std::istreambuf_iterator<char>(after_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before) << "the pending item is left for the application to settle";
}

}  // namespace
