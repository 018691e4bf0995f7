// The ov-worker binary driven as the engine and the permission probe drive it.

#include <ov_worker/intake.hpp>

#include <ov_scan/records.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "support.hpp"

namespace ov_worker {
namespace {

using ov_scan::EventData;
using ov_scan::ScanEvent;
using test::Child;
using test::TempDir;

// Compared byte for byte with the worker's standard output, line feeds included, so any change to
// the help text has to be made here as well.
const std::string kUsageText =
    "ov-worker --request request.json | --orvane-read-worker request.json | --benchmark /absolute/folder "
    "[--cache cache.json] [--save-cache cache.json] [--portable]\n"
    "Without arguments reads one JSON request line from stdin; subsequent {\"type\":\"cancel\"} lines cancel the job. "
    "Emits protocol-v1 NDJSON on stdout. Never writes SQLite.\n";

// Builds the whole line rather than checking single members, so callers pin the order of the
// members too: sorted by name, unlike event lines, which start with protocolVersion. dump() adds
// the quotes and escapes. elapsedMs is fixed at 0, which also holds for an error that comes after
// a full scan.
std::string expected_error(const std::string& job, const std::string& message) {
    return "{\"elapsedMs\":0,\"jobId\":" + nlohmann::json(job).dump() +
           ",\"message\":" + nlohmann::json(message).dump() + ",\"protocolVersion\":1,\"type\":\"error\"}\n";
}

// The inner braces around root make a JSON array with one string. The line feed ends the request
// on standard input, so without it a worker whose input stays open would have no complete line to
// act on.
std::string scan_request(const std::string& job, const std::string& root) {
    return nlohmann::json{{"jobId", job}, {"roots", {root}}}.dump() + "\n";
}

// A small tree: two folders, one pair of identical files, one single file.
std::string small_tree(const TempDir& dir) {
    const std::string root = dir / "tree";
    test::make_dir(root);
    test::make_dir(root + "/sub");
    test::write_file(root + "/a.txt", "same content");
    test::write_file(root + "/sub/b.txt", "same content");
    // 17 bytes against the 12 of the other two, so this file cannot join their duplicate group.
    test::write_file(root + "/c.txt", "different, longer");
    return root;
}

// Enough files that their event lines overfill a pipe nobody reads: the
// worker then waits in the middle of its scan until the test drains it.
std::string large_tree(const TempDir& dir) {
    const std::string root = dir / "large";
    test::make_dir(root);
    for (int d = 0; d < 10; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        test::make_dir(folder);
        // The content is just the file's number, so each of the 300 contents occurs once in all
        // ten folders. That makes 3000 files. The fixed start of an event line alone is about 49
        // bytes with job-c, so their lines come to more than 140 KB, over twice the 64 KiB a Linux
        // pipe holds by default.
        for (int f = 0; f < 300; ++f) test::write_file(folder + "/f" + std::to_string(f), std::to_string(f));
    }
    return root;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. An unreadable line fails
// the test but is left out of the vector, and empty output gives an empty vector without a
// failure, so callers must check what they got.
std::vector<ScanEvent> parse_events(const std::string& out) {
    std::vector<ScanEvent> events;
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "output ends in half a line";
    for (const auto& line : test::split_lines(out)) {
        auto event = ov_scan::read_event(line);
        EXPECT_TRUE(event) << (event ? "" : event.error()) << "\n" << line;
        if (event) events.push_back(std::move(*event));
    }
    return events;
}

template <class V>
bool is(const ScanEvent& e) {
    return std::holds_alternative<V>(e.data.value);
}

// Accepts a summary only as the very last event and gives null otherwise, also for no events. The
// pointer leads into the caller's vector, which must outlive it and stay unchanged.
const ov_scan::ScanSummary* summary_of(const std::vector<ScanEvent>& events) {
    if (events.empty() || !is<EventData::Finished>(events.back())) return nullptr;
    return &std::get<EventData::Finished>(events.back().data.value).summary;
}

// The kind is tested first because std::get throws when the variant holds another alternative.
bool is_phase(const ScanEvent& e, const std::string& phase) {
    return is<EventData::Phase>(e) && std::get<EventData::Phase>(e.data.value).phase == phase;
}

// The order of a complete scan: metadata, the walk's entries, duplicates,
// the hashing results, the summary last.
void expect_scan_order(const std::vector<ScanEvent>& events, const std::string& job) {
    // Four is the least a scan with any entry can give: the metadata phase, one entry, the
    // duplicates phase and the summary. A failed ASSERT leaves only this helper, not the test that
    // called it, so callers look at the summary again before using it.
    ASSERT_GE(events.size(), 4u);
    EXPECT_TRUE(is_phase(events.front(), "metadata"));
    // The size stands for "not found". If the phase came twice, the later index would win and the
    // earlier one would then fail the first loop below, which admits no phase events.
    std::size_t duplicates = events.size();
    for (std::size_t i = 0; i < events.size(); ++i)
        if (is_phase(events[i], "duplicates")) duplicates = i;
    ASSERT_LT(duplicates, events.size()) << "no duplicates phase";
    for (std::size_t i = 1; i < duplicates; ++i)
        EXPECT_TRUE(is<EventData::File>(events[i]) || is<EventData::Directory>(events[i]) ||
                    is<EventData::Skipped>(events[i]) || is<EventData::Snapshot>(events[i]))
            << "event " << i << " in the metadata phase";
    // Stops one short of the end because the last event is the summary, checked on its own.
    // Skipped is the one kind allowed in both phases, since a file can also drop out while it is
    // being hashed.
    for (std::size_t i = duplicates + 1; i + 1 < events.size(); ++i)
        EXPECT_TRUE(is<EventData::DigestCache>(events[i]) || is<EventData::DuplicateGroup>(events[i]) ||
                    is<EventData::Skipped>(events[i]) || is<EventData::Progress>(events[i]))
            << "event " << i << " in the duplicates phase";
    ASSERT_NE(summary_of(events), nullptr) << "the last line is not the summary";
    for (const auto& e : events) {
        EXPECT_EQ(e.job_id, job);
        EXPECT_EQ(e.protocol_version, 1u);
    }
}

TEST(WorkerCommandLine, HelpPrintsTheUsageLines) {
    // In the last case the help flag comes first and decides, so the unknown flag after it is not
    // refused. Standard input stays open throughout: a worker that waited for a request before
    // printing help would hang the read below.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "--bogus"}}) {
        Child worker(args);
        EXPECT_EQ(worker.read_stdout(), kUsageText) << args[0];
        EXPECT_EQ(worker.read_stderr(), "");
        EXPECT_EQ(worker.wait(), 0);
    }
}

TEST(WorkerCommandLine, RefusalsGiveOneErrorLineAndStatusOne) {
    TempDir dir;
    const std::string root = small_tree(dir);
    // The expected job shows how far the worker got. It answers as "read-worker" until it has a
    // usable jobId from the request, so a repeated member, a missing jobId or the number 7 as
    // jobId all leave that default, while a wrong mode or protocol is reported under "j-9".
    struct Case {
        std::vector<std::string> args;
        std::string input;  // written on standard input, then closed
        std::string job;
        std::string message;  // empty: the JSON reader's wording, not checked
    };
    // A repeated member or a NUL byte makes the request unreadable.
    const std::string repeated = R"({"jobId":"j","roots":["/nonexistent"],"roots":)";
    const std::string nul_ended = R"({"jobId":"j","roots":[")" + root + "\"]}";
    // Adding the NUL as a char keeps it in the string. Written inside the literal that follows, it
    // would end that literal at once and the junk would be lost.
    test::write_file(dir / "nul.json", nul_ended + '\0' + " junk {{");
    // Columns count from 1, so the size of the text before the NUL is the column of its closing
    // brace, not of the NUL itself.
    const std::string trailing = "trailing characters at line 1 column " + std::to_string(nul_ended.size());
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, and 1e3 must
    // be refused although it is a number in JSON. "--help" after "scan" does not help, because the
    // first argument decides.
    const Case cases[] = {
        {{},
         repeated + "[\"" + root + "\"]}\n",
         "read-worker",
         "duplicate field `roots` at line 1 column " + std::to_string(repeated.size())},
        {{}, nul_ended + '\0' + " junk {{\n", "read-worker", trailing},
        {{"--request", dir / "nul.json"}, "", "read-worker", trailing},
        {{"--bogus"}, "", "read-worker", "Unknown worker argument"},
        {{"scan", "--help"}, "", "read-worker", "Unknown worker argument"},
        {{"--request"}, "", "read-worker", "Request path required"},
        {{"--orvane-read-worker"}, "", "read-worker", "Request path required"},
        {{"--request", dir / "missing.json"}, "", "read-worker", "No such file or directory (os error 2)"},
        {{"--benchmark"}, "", "read-worker", "Benchmark folder required"},
        {{"--benchmark", root, "--minimum-bytes"}, "", "read-worker", "Valid minimum bytes required"},
        {{"--benchmark", root, "--minimum-bytes", "-1"}, "", "read-worker", "Valid minimum bytes required"},
        {{"--benchmark", root, "--minimum-bytes", "1e3"}, "", "read-worker", "Valid minimum bytes required"},
        {{"--benchmark", root, "--minimum-bytes", "18446744073709551616"},
         "",
         "read-worker",
         "Valid minimum bytes required"},
        {{"--benchmark", root, "--cache"}, "", "read-worker", "Cache path required"},
        {{}, "", "read-worker", ""},
        {{}, "{\"jobId\":\"j-9\",\"mode\":\"Scan\"}\n", "j-9", "Unsupported worker mode"},
        {{},
         "{\"jobId\":\"j-9\",\"protocolVersion\":2,\"roots\":[\"" + root + "\"]}\n",
         "j-9",
         "Unsupported scanner protocol"},
        {{}, "{\"jobId\":7,\"location\":{}}\n", "read-worker", "Scan roots required"},
        {{}, "{\"jobId\":\"p-1\",\"mode\":\"probe\",\"roots\":[\"" + root + "\"]}\n", "p-1", "Probe location required"},
        {{}, "{\"roots\":[\"" + root + "\"]}\n", "read-worker", ""},
        {{}, "{\"jobId\":\"j-3\",\"roots\":[\"" + root + "\"],\"digestCache\":{}}\n", "j-3", ""},
    };
    for (const auto& c : cases) {
        const std::string label = (c.args.empty() ? std::string("stdin ") + c.input : c.args[0]) + " " + c.message;
        Child worker(c.args);
        // The result is ignored on purpose: a worker that refuses its arguments may be gone before
        // it reads. Child ignores SIGPIPE, so the write then merely fails.
        worker.send(c.input);
        worker.close_stdin();
        const std::string out = worker.read_stdout();
        EXPECT_EQ(worker.wait(), 1) << label;
        if (!c.message.empty()) {
            EXPECT_EQ(out, expected_error(c.job, c.message)) << label;
            continue;
        }
        // Has to stop the test here, since parse below throws on empty output or on more than one
        // line.
        ASSERT_EQ(test::split_lines(out).size(), 1u) << label << out;
        auto line = nlohmann::json::parse(out);
        EXPECT_EQ(line["type"], "error") << label;
        EXPECT_EQ(line["jobId"], c.job) << label;
        EXPECT_FALSE(line["message"].get<std::string>().empty()) << label;
        // Puts the worker's own message into the expected line, so everything but the wording is
        // still compared exactly.
        EXPECT_EQ(out, expected_error(c.job, line["message"])) << label;
    }
}

TEST(WorkerScan, FromStandardInputARequestFileOrAReadWorkerRequest) {
    TempDir dir;
    const std::string root = small_tree(dir);
    test::write_file(dir / "request.json", scan_request("job-file", root));
    // This form names its folder by location.path and has no jobId, so its events carry
    // "read-worker". Its digestCache is an object and must not get in the way, whereas a plain
    // request with an object there is refused in the test above.
    test::write_file(dir / "location.json",
                     nlohmann::json{{"location", {{"path", root}}}, {"digestCache", {{"x", 1}}}}.dump());
    // The request file case has an extra argument after the path, which must be passed over and
    // not refused.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string job;
    } cases[] = {
        {{}, scan_request("job-stdin", root), "job-stdin"},
        {{"--request", dir / "request.json", "--ignored"}, "", "job-file"},
        {{"--orvane-read-worker", dir / "location.json"}, "", "read-worker"},
    };
    for (const auto& c : cases) {
        Child worker(c.args);
        worker.send(c.input);
        worker.close_stdin();  // the end of input does not cancel
        const std::string out = worker.read_stdout();
        EXPECT_EQ(worker.wait(), 0) << c.job << "\n" << out;
        EXPECT_EQ(worker.read_stderr(), "");
        // Works on the raw text because parsed events no longer show the order of the members.
        // rfind with position 0 gives 0 only when the line starts with the prefix.
        for (const auto& line : test::split_lines(out))
            EXPECT_EQ(line.rfind("{\"protocolVersion\":1,\"jobId\":\"" + c.job + "\",\"elapsedMs\":", 0), 0u) << line;
        const auto events = parse_events(out);
        expect_scan_order(events, c.job);
        const auto* summary = summary_of(events);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->files, 3u);
        EXPECT_FALSE(summary->cancelled);
        EXPECT_TRUE(summary->coverage_complete);
        EXPECT_EQ(summary->duplicate_groups, 1u);
        // The paths go into a set because the order of the walk is not part of the contract here.
        // The group's members go into a vector, so their order is checked.
        std::set<std::string> files;
        std::vector<std::string> members;
        for (const auto& e : events) {
            if (is<EventData::File>(e)) files.insert(std::get<EventData::File>(e.data.value).file.path);
            if (is<EventData::DuplicateGroup>(e))
                for (const auto& m : std::get<EventData::DuplicateGroup>(e.data.value).members)
                    members.push_back(m.path);
        }
        EXPECT_EQ(files, (std::set<std::string>{root + "/a.txt", root + "/sub/b.txt", root + "/c.txt"}));
        EXPECT_EQ(members, (std::vector<std::string>{root + "/a.txt", root + "/sub/b.txt"}));
    }
}

// Standard error carries only the benchmark's summary line, so a pool wider
// than the machine must not leave the thread library's warning there.
TEST(WorkerScan, AHashConcurrencyAboveTheCoreCountKeepsStandardErrorClean) {
    TempDir dir;
    const std::string root = small_tree(dir);
    test::write_file(dir / "wide.json",
                     nlohmann::json{{"jobId", "job-wide"}, {"roots", {root}}, {"hashConcurrency", 1000}}.dump());
    Child worker({"--request", dir / "wide.json"});
    worker.close_stdin();
    const auto events = parse_events(worker.read_stdout());
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.read_stderr(), "");
    const auto* summary = summary_of(events);
    ASSERT_NE(summary, nullptr);
    // Finding the pair shows that the hashing really ran with the wide setting.
    EXPECT_EQ(summary->duplicate_groups, 1u);
}

// Drains the rest of a cancelled scan and checks how it ended.
void expect_cancelled_end(Child& worker) {
    // Must come before wait(): the worker may be blocked on a full pipe and cannot exit until it
    // is emptied. Callers have taken whole lines with read_line(), so what is left starts at the
    // beginning of a line.
    const std::string out = worker.read_stdout();
    // A cancel line, SIGINT and SIGTERM all end in this same exit status. Had a signal killed the
    // worker instead, wait() would answer 1000 plus its number, such as 1015 for SIGTERM.
    EXPECT_EQ(worker.wait(), 130);
    const auto events = parse_events(out);
    const auto* summary = summary_of(events);
    ASSERT_NE(summary, nullptr) << "the last line is not the summary";
    EXPECT_TRUE(summary->cancelled);
    EXPECT_FALSE(summary->coverage_complete);
}

TEST(WorkerCancel, ACancelLineOrASignalEndsTheScanCancelled) {
    TempDir dir;
    const std::string root = large_tree(dir);
    struct Case {
        std::string name;
        int signal;  // 0: a cancel line
    } cases[] = {{"cancel line", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child worker({});
        ASSERT_TRUE(worker.send(scan_request("job-c", root)));
        // The first line proves that the request was accepted and the scan has begun, so what
        // follows meets a running scan.
        ASSERT_TRUE(worker.read_line()) << "no first line";
        // The worker now waits on its full output in the middle of the walk.
        if (c.signal == 0) {
            // The real cancel line comes last, behind a type in the wrong case and a line that is
            // no JSON. It must still be taken, with its extra member and its carriage return.
            ASSERT_TRUE(worker.send("{\"type\":\"Cancel\"}\nnot json\n{\"type\":\"cancel\",\"by\":\"user\"}\r\n"));
            // Waits until the cancel has been read before anything drains the output. Draining
            // earlier would free the scan, which could then finish uncancelled. Standard input is
            // still open, so the end of input cannot be what ended the thread.
            ASSERT_TRUE(worker.wait_thread_gone("ov-cancel"));
        } else {
            worker.signal(c.signal);
            ASSERT_TRUE(worker.wait_thread_gone("ov-watch"));
        }
        expect_cancelled_end(worker);
    }
}

TEST(WorkerCancel, ACancelLineSentWithTheRequestIsNotLost) {
    TempDir dir;
    const std::string root = large_tree(dir);
    Child worker({});
    // One write for both lines, so the read that fetches the request may already take in the
    // cancel line. Those bytes must be passed on to whatever looks for cancel lines.
    ASSERT_TRUE(worker.send(scan_request("job-c", root) + "{\"type\":\"cancel\"}\n"));
    ASSERT_TRUE(worker.read_line());
    ASSERT_TRUE(worker.wait_thread_gone("ov-cancel"));
    expect_cancelled_end(worker);
}

TEST(WorkerCancel, ASignalBeforeTheRequestIsHonouredOnceItComes) {
    TempDir dir;
    // A small tree will do, because the signal is handled before the request is sent and no scan
    // has to be held up.
    const std::string root = small_tree(dir);
    Child worker({});
    ASSERT_TRUE(worker.wait_thread_present("ov-watch"));  // handlers are in place before it starts
    worker.signal(SIGTERM);
    ASSERT_TRUE(worker.wait_thread_gone("ov-watch"));
    ASSERT_TRUE(worker.send(scan_request("job-early", root)));
    expect_cancelled_end(worker);
}

TEST(WorkerCancel, AProbeCompletesDespiteASignal) {
    TempDir dir;
    const std::string root = small_tree(dir);
    Child worker({});
    ASSERT_TRUE(worker.wait_thread_present("ov-watch"));
    worker.signal(SIGINT);
    ASSERT_TRUE(worker.wait_thread_gone("ov-watch"));
    ASSERT_TRUE(worker.send(nlohmann::json{{"mode", "probe"}, {"location", {{"path", root}}}}.dump() + "\n"));
    const std::string out = worker.read_stdout();
    // Status 0 rather than 130: the pending signal has no effect on a probe.
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(nlohmann::json::parse(out)["status"], "ready");
}

TEST(WorkerCancel, AClosedOutputEndsTheScanWithStatusOne) {
    TempDir dir;
    const std::string root = large_tree(dir);
    Child worker({});
    ASSERT_TRUE(worker.send(scan_request("job-closed", root)));
    auto first = worker.read_line();
    ASSERT_TRUE(first);
    EXPECT_TRUE(ov_scan::read_event(*first));
    worker.close_stdout();
    // Child starts the worker with the default action for SIGPIPE. Status 1 instead of 1013 (1000
    // plus signal 13) therefore shows that the worker survives the failed write and ends by its
    // own decision.
    EXPECT_EQ(worker.wait(), 1);
    // The error line is lost with the output; nothing goes anywhere else.
    EXPECT_EQ(worker.read_stderr(), "");
}

// A closed output is noticed without a write: a worker deep in the full hash
// of a huge pair, which writes nothing for minutes, ends at once.
TEST(WorkerCancel, AClosedOutputEndsALongHashLongBeforeItsEnd) {
    TempDir dir;
    const std::string root = dir / "huge";
    test::make_dir(root);
    for (const char* name : {"/a.bin", "/b.bin"}) {
        test::write_file(root + name, "");
        // Both files read as 64 GiB of zeros but take up almost no disk space. Equal size and
        // equal content keep them candidates up to the full hash.
        std::filesystem::resize_file(root + name, std::uint64_t{64} << 30);  // sparse
    }
    Child worker({});
    ASSERT_TRUE(worker.send(scan_request("job-huge", root)));
    // The partial digests agree, so their two records are the last lines
    // before the full pass.
    for (int partials = 0; partials < 2;) {
        auto line = worker.read_line();
        ASSERT_TRUE(line) << "no partial digests";
        if (line->find("\"type\":\"digestCache\"") != std::string::npos) ++partials;
    }
    worker.close_stdout();
    const auto closed = std::chrono::steady_clock::now();
    const std::string stat = "/proc/" + std::to_string(worker.pid()) + "/stat";
    // An ended child stays a zombie, state Z, until its parent waits for it. Polling for that
    // state allows a time limit, which wait() does not have. The state stands two characters after
    // the last closing parenthesis: in "4242 (ov-worker) Z" the parenthesis is at 15 and the Z at
    // 17. Searching from the end copes with a parenthesis in the name.
    const auto exited = [&] {
        const std::string text = test::read_file(stat);
        const auto paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
    };
    // Room for a busy machine, still far short of hashing the 128 GiB.
    while (!exited() && std::chrono::steady_clock::now() - closed < std::chrono::seconds(10)) ::usleep(5000);
    EXPECT_TRUE(exited()) << "the worker hashed on for more than 10 s";
    // If the limit ran out, this keeps wait() from blocking for the rest of the hash, and the
    // status is then 1009, not 1.
    worker.signal(SIGKILL);  // a no-op once it has exited
    EXPECT_EQ(worker.wait(), 1);
}

// A request padded with blanks to exactly `size` bytes, its line feed included.
std::string padded_request(const std::string& root, std::size_t size, bool line_feed) {
    // The request's own line feed is taken off so that the blanks go before the new one. For size
    // 100 with a line feed, the text grows to 99 bytes and the feed makes 100. The size must be at
    // least the request's length, or resize would cut into the JSON.
    std::string text = scan_request("job-limit", root);
    text.pop_back();
    text.resize(size - (line_feed ? 1 : 0), ' ');
    if (line_feed) text.push_back('\n');
    return text;
}

TEST(WorkerRequest, BoundedAtThirtyTwoMebibytesOnStandardInputAndInFiles) {
    TempDir dir;
    const std::string root = small_tree(dir);
    for (const bool from_file : {false, true}) {
        // The limit itself is still accepted and one byte more is refused.
        for (const std::size_t size : {kTransportLimit, kTransportLimit + 1}) {
            SCOPED_TRACE((from_file ? "file " : "stdin ") + std::to_string(size));
            const std::string request = padded_request(root, size, !from_file);
            std::vector<std::string> args;
            if (from_file) {
                test::write_file(dir / "big.json", request);
                args = {"--request", dir / "big.json"};
            }
            Child worker(args);
            if (!from_file) worker.send(request);  // may stop early when refused
            worker.close_stdin();
            const std::string out = worker.read_stdout();
            if (size == kTransportLimit) {
                EXPECT_EQ(worker.wait(), 0);
                expect_scan_order(parse_events(out), "job-limit");
            } else {
                EXPECT_EQ(worker.wait(), 1);
                // The job is "read-worker" although the text names job-limit: an oversized request
                // is refused without its jobId being used.
                EXPECT_EQ(out, expected_error("read-worker", "Scan request exceeds transport budget"));
            }
        }
    }
}

std::string probe_request(const std::string& path) {
    return nlohmann::json{{"mode", "probe"}, {"jobId", "probe-1"}, {"location", {{"path", path}, {"id", "x"}}}}.dump() +
           "\n";
}

// Members are sorted by name as in the error line, but there is no elapsedMs. The status goes in
// without escaping, so pass plain words only. The children must be in the worker's order for the
// comparison to hold.
std::string expected_access(const std::string& status, const std::string& reason,
                            const std::vector<std::string>& children) {
    return "{\"children\":" + nlohmann::json(children).dump() +
           ",\"jobId\":\"probe-1\",\"protocolVersion\":1,\"reason\":" + nlohmann::json(reason).dump() +
           ",\"status\":\"" + status + "\",\"type\":\"access\"}\n";
}

TEST(WorkerProbe, OneAccessLineForReadyMissingAndRefusedFolders) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // so that another user can reach what is inside
    const std::string root = small_tree(dir);
    ::chmod(root.c_str(), 0755);
    test::make_dir(dir / "empty");
    test::make_dir(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0);
    struct Case {
        std::string path;
        bool unprivileged;
        std::string expected;
    } cases[] = {
        {dir / "empty", false, expected_access("ready", "Folder enumeration is accessible", {})},
        {dir / "missing", false, expected_access("missing", "No such file or directory (os error 2)", {})},
        {root + "/a.txt", false, expected_access("denied", "Unsafe scan root", {})},
        {dir / "closed", true, expected_access("denied", "Permission denied (os error 13)", {})},
    };
    for (const auto& c : cases) {
        // posix_spawn does not search PATH, so the prefix needs the full path of setpriv. That
        // program replaces itself with the worker, so the process id and exit status remain the
        // worker's.
        Child::Options options;
        // Root reads everything: a refusal needs another user.
        if (c.unprivileged && ::geteuid() == 0)
            options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        Child worker({}, options);
        worker.send(probe_request(c.path));
        worker.close_stdin();
        EXPECT_EQ(worker.read_stdout(), c.expected) << c.path;
        // A missing or refused folder is an answer and not a failure, so the exit status is 0 in
        // these cases too.
        EXPECT_EQ(worker.wait(), 0) << c.path;
    }

    Child ready({});
    ready.send(probe_request(root));
    ready.close_stdin();
    auto line = nlohmann::json::parse(ready.read_stdout());
    EXPECT_EQ(ready.wait(), 0);
    EXPECT_EQ(line["status"], "ready");
    // Only direct entries are listed, files and folders alike: sub appears, sub/b.txt does not.
    // Compared as a set since the order of the listing is left open.
    EXPECT_EQ(line["children"].get<std::set<std::string>>(),
              (std::set<std::string>{root + "/a.txt", root + "/c.txt", root + "/sub"}));
}

struct BenchmarkSummary {
    std::uint64_t files = 0, full_hashes = 0, cache_hits = 0;
    // Starts as true so that the empty result of a failed parse also fails the callers' check that
    // the run was not cancelled.
    bool cancelled = true;
};

BenchmarkSummary parse_summary(const std::string& err) {
    // regex_match has to cover the whole text, so any extra output on standard error fails here.
    // The bytes and the time are matched but not captured. For "files=8 bytesRead=824 fullHashes=8
    // cacheHits=0 elapsedMs=5 cancelled=false" the result is 8, 8, 0 and false.
    static const std::regex form(
        "files=([0-9]+) bytesRead=[0-9]+ fullHashes=([0-9]+) cacheHits=([0-9]+) elapsedMs=[0-9]+ "
        "cancelled=(true|false)\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(err, m, form)) << "summary line: " << err;
    if (m.empty()) return {};
    return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4] == "true"};
}

TEST(WorkerBenchmark, ASavedCacheSavesTheFullHashesOfTheNextRun) {
    TempDir dir;
    const std::string root = dir / "bench";
    test::make_dir(root);
    for (int i = 0; i < 4; ++i) {
        // Each pair has its own length and letter: for i = 2, x2 and y2 both hold 102 times "c".
        // The four pairs therefore never mix, and all eight files need a full hash on the first
        // run.
        const std::string content(100 + i, static_cast<char>('a' + i));
        test::write_file(root + "/x" + std::to_string(i), content);
        test::write_file(root + "/y" + std::to_string(i), content);
    }
    const std::string cache = dir / "cache.json";

    Child first({"--benchmark", root, "--save-cache", cache});
    const auto first_events = parse_events(first.read_stdout());
    EXPECT_EQ(first.wait(), 0);
    expect_scan_order(first_events, "benchmark");
    const auto before = parse_summary(first.read_stderr());
    EXPECT_EQ(before.files, 8u);
    EXPECT_EQ(before.full_hashes, 8u);
    EXPECT_EQ(before.cache_hits, 0u);
    EXPECT_FALSE(before.cancelled);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path would fail the regular file
    // check.
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Saving again replaces the file with a new private one.
    ::chmod(cache.c_str(), 0644);
    Child second({"--benchmark", root, "--cache", cache, "--portable", "--save-cache", cache});
    parse_events(second.read_stdout());
    EXPECT_EQ(second.wait(), 0);
    const auto after = parse_summary(second.read_stderr());
    EXPECT_EQ(after.files, 8u);
    EXPECT_EQ(after.full_hashes, 0u);
    EXPECT_EQ(after.cache_hits, 8u);
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto saved = nlohmann::json::parse(test::read_file(cache));
    // The second run made no full hash of its own, so these eight records show that what came from
    // the loaded cache is saved again.
    EXPECT_EQ(saved.size(), 8u);
    std::size_t leftovers = 0;
    // The cache is written into this folder, so a leftover with a name starting with a dot would
    // show up here. The iterator itself leaves out "." and "..".
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().front() == '.') ++leftovers;
    EXPECT_EQ(leftovers, 0u) << "a temporary file stayed behind";
}

TEST(WorkerBenchmark, BadCacheFilesAndSavePathsFailWithAnErrorLine) {
    TempDir dir;
    const std::string root = small_tree(dir);
    const std::string identity =
        R"({"device":1,"inode":2,"mode":33188,"links":1,"size":3,"modified":4,"nanos":5,"changed":6,"changeNanos":7})";
    // Text that cannot be read as JSON, which includes a repeated member, is reported as
    // "read-worker". JSON that reads well but has the wrong shape is reported as "benchmark".
    struct Case {
        std::string content;
        std::string job;
    } cases[] = {
        {"not json", "read-worker"},
        {"{}", "benchmark"},
        {"[{\"identity\":" + identity + ",\"partialDigest\":\"ab\"}]", "benchmark"},  // no digestVersion
        {"[{\"identity\":" + identity + ",\"partialDigest\":\"ab\",\"digestVersion\":\"v\",\"digestVersion\":\"w\"}]",
         "read-worker"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "bad.json", c.content);
        Child worker({"--benchmark", root, "--cache", dir / "bad.json"});
        const std::string out = worker.read_stdout();
        EXPECT_EQ(worker.wait(), 1) << c.content;
        // Exactly one line means that the cache is checked before the scan emits its first event.
        ASSERT_EQ(test::split_lines(out).size(), 1u) << "event lines before the refusal:\n" << out;
        auto line = nlohmann::json::parse(out);
        EXPECT_EQ(line["type"], "error");
        EXPECT_EQ(line["jobId"], c.job) << c.content;
        EXPECT_EQ(worker.read_stderr(), "");
    }

    // A record without "fullDigest" or "flags" is a valid record.
    test::write_file(dir / "lean.json",
                     "[{\"identity\":" + identity + ",\"partialDigest\":\"ab\",\"digestVersion\":\"v\"}]");
    Child lean({"--benchmark", root, "--cache", dir / "lean.json"});
    parse_events(lean.read_stdout());
    EXPECT_EQ(lean.wait(), 0);
    // Called only for its own check of the summary line; the numbers do not matter here.
    parse_summary(lean.read_stderr());

    // Saving is only tried after the scan: its failure is the last line, without a summary.
    struct Save {
        // The second case differs from "--cache" without a path, which is refused before any scan:
        // here the missing path is reported only after the events.
        std::vector<std::string> args;
        std::string message;
    } saves[] = {
        {{"--benchmark", root, "--save-cache", dir / "no-such-folder/cache.json"},
         "No such file or directory (os error 2)"},
        {{"--benchmark", root, "--save-cache"}, "Cache path required"},
    };
    for (const auto& s : saves) {
        Child worker(s.args);
        const std::string out = worker.read_stdout();
        EXPECT_EQ(worker.wait(), 1);
        auto lines = test::split_lines(out);
        // Must stop the test, because lines.size() - 2 below would wrap around with fewer than two
        // lines.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back() + "\n", expected_error("benchmark", s.message));
        EXPECT_TRUE(ov_scan::read_event(lines[lines.size() - 2]).has_value());
        // The finished event has already gone out when saving fails, so a reader of the output has
        // to expect an error line after it.
        EXPECT_NE(lines[lines.size() - 2].find("\"type\":\"finished\""), std::string::npos);
        EXPECT_EQ(worker.read_stderr(), "");
    }
}

}  // namespace
}  // namespace ov_worker
