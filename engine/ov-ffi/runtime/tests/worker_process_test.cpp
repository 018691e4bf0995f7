// Worker runs end to end against small shell-script workers: every ending,
// the watchdog, the launch checks, pause and cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_ffi/worker_process_testing.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"

namespace wp = ov_ffi::worker_process;
namespace rt = ov_ffi::runtime;
using nlohmann::json;
using ov_store::JobStatus;

namespace {

// Expected text for endings in which the worker gives no reason of its own: a bad exit status, a
// signal, a missing summary or a watchdog kill.
constexpr const char* kStopped = "Worker stopped before full coverage; partial results retained";

// Each test starts with a store in a fresh temp folder and a Running job "J". run() launches a
// script, waits until no run is active and only then reads the job, its events and its findings.
// Other jobs need start_job first, and the job id in the script's lines has to match the launched
// job.
class WorkerRun : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        root = dir / "root";
        ASSERT_TRUE(ov_ffi::runtime::initialize(dir / "engine.sqlite"));
        start_job("J");
    }
    // Idle first: a run still going would otherwise overlap the base teardown and the removal of
    // the temp folder.
    void TearDown() override {
        wait_idle();
        EngineTest::TearDown();
    }

    // Creates the job, moves it to Running and registers its scan context under one hold of the
    // engine lock. Callers must not hold that lock themselves.
    void start_job(const std::string& id) {
        auto lock = rt::take_engine();
        ASSERT_TRUE(lock);
        ASSERT_TRUE((*lock)->store.create_job(id, "filesystem"));
        ASSERT_TRUE((*lock)->store.transition_job(id, JobStatus::Running, false));
        rt::ScanContext context;
        context.roots = {root};
        context.home = dir / "home";
        context.history = dir / "history";
        (*lock)->scan_jobs.scans.emplace(id, std::move(context));
    }

    // Polls for at most 60 seconds. A failed assertion here returns from this helper only, so the
    // calling test carries on.
    static void wait_idle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (wp::testing::active_runs() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(wp::testing::active_runs(), 0u);
    }

    // Keys in `extra` overwrite the defaults through update(), which is how a case sends
    // protocolVersion 2. The result ends with its newline; callers that embed it in an echo cut
    // that off.
    std::string line(std::string_view type, json extra = json::object(), const std::string& job = "J") {
        json e{{"protocolVersion", 1}, {"jobId", job}, {"type", type}};
        e.update(extra);
        return e.dump() + "\n";
    }
    std::string dir_line(const std::string& name, std::uint64_t inode) {
        return line("directory", {{"file", {{"path", root + "/" + name}, {"identity", identity(inode)}}}});
    }
    // The mode is octal: a directory with permissions 0755. Only the inode differs between
    // entries.
    static json identity(std::uint64_t inode) {
        return {{"device", 1},   {"inode", inode}, {"mode", 040755}, {"links", 2},      {"size", 0},
                {"modified", 1}, {"nanos", 0},     {"changed", 1},   {"changeNanos", 0}};
    }
    // The directory event and its snapshot: the first snapshot flushes a batch.
    std::string earlier_batch() {
        return dir_line("a", 11) +
               line("snapshot",
                    {{"path", root + "/a"},
                     {"snapshot", {{"root", identity(11)}, {"fingerprint", "f"}, {"bytes", 1}, {"count", 1}}}});
    }

    // A worker that reads its request, prints `output` and runs `tail`.
    std::string worker(const std::string& output, const std::string& tail = "exit 0", mode_t mode = 0755) {
        // The output goes to its own file and the script cats it, so quotes and very long lines
        // need no shell escaping. The counter gives each worker of a test its own pair of files.
        const std::string out = dir / ("out" + std::to_string(++workers_));
        std::ofstream(out, std::ios::binary) << output;
        const std::string path = dir / ("worker" + std::to_string(workers_) + ".sh");
        // head holds the output back until the request line has arrived. The temporary stream
        // closes at the end of the statement, so the script is complete before it is launched.
        std::ofstream(path) << "#!/bin/sh\nhead -n 1 >/dev/null\ncat '" << out << "'\n" << tail << "\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    struct Ending {
        JobStatus status;
        json last;  // the job's last event
        bool a, b;  // findings of root/a and root/b
    };
    // launch only returns its error, so a refusal is passed to worker_finished here. Tests about
    // refusals call launch directly instead.
    Ending run(const std::string& program, const wp::Supervision& limits = {}, const std::string& job = "J") {
        auto launched = wp::launch(job, program, json{{"jobId", job}}, rt::worker_host(), limits);
        if (!launched) rt::worker_finished(job, launched.error());
        // Waiting comes before taking the lock: a run that still has batches to store needs the
        // engine too.
        wait_idle();
        auto lock = rt::take_engine();
        auto& store = (*lock)->store;
        auto events = store.events(job, 0, 10000);
        // Findings are looked up by an id derived from the full path, so root/a here must be
        // spelled as dir_line spells it.
        auto fa = store.finding(job, ov_ffi::worker_events::path_id(root + "/a"));
        auto fb = store.finding(job, ov_ffi::worker_events::path_id(root + "/b"));
        // the receipt of the run, before the store's own status event
        json last;
        // Later matches overwrite earlier ones, which leaves the last payload that has a jobId.
        for (const auto& e : *events)
            if (e.payload.contains("jobId")) last = e.payload;
        return {store.job(job)->status, last, *fa && fa->has_value(), *fb && fb->has_value()};
    }

    test_support::TempDir dir;
    std::string root;
    int workers_ = 0;
};

}  // namespace

TEST_F(WorkerRun, CleanFinish) {
    // root/b comes after the snapshot that flushed the first batch, so it is found only if the end
    // of the run flushes what is still waiting.
    auto end = run(worker(earlier_batch() + dir_line("b", 12) + line("finished")));
    EXPECT_EQ(end.status, JobStatus::Completed);
    EXPECT_EQ(end.last, (json{{"jobId", "J"}, {"type", "complete"}}));
    EXPECT_TRUE(end.a);
    EXPECT_TRUE(end.b);
    auto lock = rt::take_engine();
    EXPECT_TRUE((*lock)->scan_jobs.workers.empty());
}

// Every case sends the earlier batch first, then root/b and a faulty ending. root/a must survive
// in each; b_kept says whether root/b, still waiting in the second batch, does too. The protocol,
// job and event type cases lose it, while unreadable or overlong lines and bad exits keep it.
TEST_F(WorkerRun, EveryFailedEndingKeepsEarlierBatchesOnly) {
    struct Case {
        const char* name;
        std::string output;
        std::string tail;
        std::string text;  // the failure message, or its beginning for a reader's message
        bool b_kept;
    };
    const std::string b = dir_line("b", 12);
    // The limit counts the newline, so this many bytes plus "x\n" is over it.
    const std::string big(wp::kMaxLineBytes, 'x');  // no newline within 32 MiB
    // Tails of "sleep 30" leave the worker running after its faulty output, so the run has to end
    // without waiting for it to exit. The two error lines carry neither protocolVersion nor jobId,
    // and their text still has to become the failure.
    const std::vector<Case> cases = {
        {"non-zero exit after summary", b + line("finished"), "exit 1", kStopped, true},
        {"exit 130", b + line("finished"), "exit 130", kStopped, true},
        {"clean exit without summary", b, "exit 0", kStopped, true},
        {"ended by a signal", b + line("finished"), "kill -9 $$", kStopped, true},
        {"error line",
         b + R"({"type":"error","message":"disk vanished"})"
             "\n",
         "sleep 30", "disk vanished", true},
        {"error line without message",
         b + R"({"type":"error"})"
             "\n",
         "sleep 30", "Worker failed", true},
        {"events after the summary", b + line("finished") + line("progress"), "sleep 30",
         "Worker sent events after its final summary", true},
        {"protocol mismatch", b + line("progress", {{"protocolVersion", 2}}) + line("finished"), "exit 0",
         "Worker protocol/job mismatch", false},
        {"job mismatch", b + line("progress", json::object(), "K") + line("finished"), "exit 0",
         "Worker protocol/job mismatch", false},
        {"unsupported event", b + line("Progress") + line("finished"), "exit 0", "Unsupported worker event", false},
        {"malformed line", b + "{\"type\":\n" + line("finished"), "sleep 30", "Malformed worker event: ", true},
        {"line over 32 MiB", b + big + "x\n", "sleep 30", "Worker event exceeded bounded transport", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A job per case, J1 to J12, because a failed job cannot serve the next case.
        const std::string job = "J" + std::to_string(++n);
        start_job(job);
        // The pattern is 11 characters with its closing quote, so "K" in the job mismatch case
        // stays as it is. Stepping 8 characters lands on the value just written, and "J1" does not
        // match again.
        std::string output = c.output;
        // this run's job id in every line
        for (std::size_t at = 0; (at = output.find("\"jobId\":\"J\"", at)) != std::string::npos; at += 8)
            output.replace(at, 11, "\"jobId\":\"" + job + "\"");
        std::string first = earlier_batch();
        for (std::size_t at = 0; (at = first.find("\"jobId\":\"J\"", at)) != std::string::npos; at += 8)
            first.replace(at, 11, "\"jobId\":\"" + job + "\"");
        const auto started = std::chrono::steady_clock::now();
        auto end = run(worker(first + output, c.tail), {}, job);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // never waits out a sleeper
        EXPECT_EQ(end.status, JobStatus::Failed);
        EXPECT_EQ(end.last["type"], "error");
        const std::string message = end.last.value("message", std::string("<none>"));
        // rfind with position 0 tests for a prefix. A text ending in a space is checked only that
        // far, since the parser's own words follow; the others must match whole.
        EXPECT_EQ(message.rfind(c.text, 0), 0u) << message;
        if (c.text.empty() || c.text.back() != ' ') {
            EXPECT_EQ(message, c.text);
        }
        EXPECT_TRUE(end.a);  // the batch the first snapshot flushed stays
        EXPECT_EQ(end.b, c.b_kept);
    }
}

TEST_F(WorkerRun, LineOfExactly32MiBIsAccepted) {
    json e{{"protocolVersion", 1}, {"jobId", "J"}, {"type", "progress"}, {"pad", ""}};
    // The size with an empty pad, plus one for the newline. Each 'p' takes one byte in JSON, so
    // the padded line with its newline comes to exactly kMaxLineBytes.
    const std::size_t base = e.dump().size() + 1;
    e["pad"] = std::string(wp::kMaxLineBytes - base, 'p');
    const std::string exact = e.dump() + "\n";
    ASSERT_EQ(exact.size(), wp::kMaxLineBytes);
    auto end = run(worker(exact + line("finished")));
    EXPECT_EQ(end.status, JobStatus::Completed);
}

TEST_F(WorkerRun, LastLineWithoutNewline) {
    std::string out = dir_line("b", 12) + line("finished");
    // Without its newline the summary is complete only at end of output. If it were dropped there,
    // the clean exit would count as one without a summary and the job would fail.
    out.pop_back();
    EXPECT_EQ(run(worker(out)).status, JobStatus::Completed);
}

TEST_F(WorkerRun, WatchdogKillsASilentWorker) {
    // Margins wide enough for a loaded machine: the ticker's gaps stay far
    // below the limit and its whole run far above it.
    wp::Supervision limits{.silence_limit_ms = 1000, .watchdog_poll = std::chrono::milliseconds(10)};
    // The script would sleep for 30 seconds, so ending within 10 shows that the 1-second silence
    // limit stopped it.
    const auto started = std::chrono::steady_clock::now();
    auto silent = run(worker("", "sleep 30"), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(silent.status, JobStatus::Failed);
    EXPECT_EQ(silent.last["message"], kStopped);

    // output every 100 ms keeps a worker alive well past the limit
    start_job("T");
    // Sixteen ticks of 0.1 seconds take at least 1.6 seconds, past the 1-second limit, while each
    // gap stays near a tenth of it. echo adds the newline that substr removes.
    std::string ticks;
    for (int i = 0; i < 16; ++i)
        ticks += "sleep 0.1; echo '" +
                 line("progress", json::object(), "T").substr(0, line("progress", json::object(), "T").size() - 1) +
                 "'\n";
    const std::string path = dir / "ticker.sh";
    std::ofstream(path)
        << "#!/bin/sh\nhead -n 1 >/dev/null\n"
        << ticks << "echo '"
        << line("finished", json::object(), "T").substr(0, line("finished", json::object(), "T").size() - 1) << "'\n";
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(run(path, limits, "T").status, JobStatus::Completed);
}

// A refusal comes back from launch itself and leaves "J" Running, so the same job serves every
// check until it is paused below.
TEST_F(WorkerRun, LaunchRefusals) {
    const std::string missing = dir / "missing";
    auto r = wp::launch("J", missing, json::object(), rt::worker_host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot start bundled scan worker " + missing + ": No such file or directory (os error 2)");

    // The link points at a worker that is otherwise fit to run, so the refusal is about the link.
    // The same script is used again after the pause, where only the job's status can be the cause.
    const std::string real = worker(line("finished"));
    const std::string link = dir / "link.sh";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    r = wp::launch("J", link, json::object(), rt::worker_host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Cannot start bundled scan worker " + link + ": ", 0), 0u);

    // 0757 lets others write to the script.
    const std::string open_to_all = worker(line("finished"), "exit 0", 0757);
    ::chmod(open_to_all.c_str(), 0757);
    r = wp::launch("J", open_to_all, json::object(), rt::worker_host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Cannot start bundled scan worker ", 0), 0u);

    r = wp::launch("J", dir.path(), json::object(), rt::worker_host());
    ASSERT_FALSE(r);

    {
        auto lock = rt::take_engine();
        ASSERT_TRUE((*lock)->store.transition_job("J", JobStatus::Paused, false));
    }
    r = wp::launch("J", real, json::object(), rt::worker_host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Job cancelled before worker launch");
    auto lock = rt::take_engine();
    EXPECT_TRUE((*lock)->scan_jobs.workers.empty());
}

TEST_F(WorkerRun, RequestSizeBound) {
    // the compact request is the string and its two quotes
    auto end = run(worker(line("finished"), "exit 0"), {}, "J");
    ASSERT_EQ(end.status, JobStatus::Completed);
    start_job("R");
    // cat reads standard input to its end, so the summary is printed only after the whole request
    // has been taken.
    const std::string drain = dir / "drain.sh";
    std::ofstream(drain)
        << "#!/bin/sh\ncat >/dev/null\necho '"
        << line("finished", json::object(), "R").substr(0, line("finished", json::object(), "R").size() - 1) << "'\n";
    ::chmod(drain.c_str(), 0755);
    // Two bytes less than the bound plus the two quotes is exactly kMaxRequestBytes, which must
    // pass.
    auto launched = wp::launch("R", drain, json(std::string(wp::kMaxRequestBytes - 2, 'r')), rt::worker_host());
    ASSERT_TRUE(launched);
    wait_idle();
    {
        auto lock = rt::take_engine();
        EXPECT_EQ((*lock)->store.job("R")->status, JobStatus::Completed);
    }
    start_job("S");
    // One byte more is too large. launch still succeeds here, and the refusal shows up only as the
    // message of the job's receipt.
    ASSERT_TRUE(wp::launch("S", drain, json(std::string(wp::kMaxRequestBytes - 1, 'r')), rt::worker_host()));
    wait_idle();
    auto lock = rt::take_engine();
    auto events = (*lock)->store.events("S", 0, 100);
    json receipt;
    for (const auto& e : *events)
        if (e.payload.contains("jobId")) receipt = e.payload;
    EXPECT_EQ(receipt["message"], wp::kRequestTooLarge);
}

// The sleeping tail keeps the worker alive with root/b unflushed, so the pause meets both a live
// process and a waiting batch.
TEST_F(WorkerRun, PauseKillsTheWorkerAndDropsTheWaitingBatch) {
    auto launched =
        wp::launch("J", worker(earlier_batch() + dir_line("b", 12), "sleep 30"), json::object(), rt::worker_host());
    ASSERT_TRUE(launched);
    // wait until the first batch is stored, then pause with root/b still batched
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a busy machine
         std::chrono::steady_clock::now() < until;) {
        auto lock = rt::take_engine();
        if (*(*lock)->store.finding("J", ov_ffi::worker_events::path_id(root + "/a"))) break;
        // Overwriting the guard releases the engine before the sleep. Held through it, the lock
        // would keep the first batch from being stored.
        lock = std::unexpected(std::string());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(rt::pause("J", "system_sleep"));
    wait_idle();
    auto lock = rt::take_engine();
    auto& store = (*lock)->store;
    EXPECT_EQ(store.job("J")->status, JobStatus::Paused);
    EXPECT_FALSE(*store.finding("J", ov_ffi::worker_events::path_id(root + "/b")));
    // A kill caused by a pause must not be recorded as a worker failure.
    EXPECT_NE(store.events("J", 0, 100)->back().payload.value("type", ""), "error");
    EXPECT_TRUE((*lock)->scan_jobs.workers.empty());
}

TEST_F(WorkerRun, PauseAndCancelRacingFastWorkersSendNoStraySignal) {
    // a bystander that a reused id could belong to
    const pid_t bystander = ::fork();
    // The child only waits and leaves through _exit, so it never runs the rest of the test or its
    // cleanup.
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(bystander, 0);
    const std::string fast = worker(line("finished"));
    std::vector<std::shared_ptr<wp::WorkerHandle>> handles;
    for (int round = 0; round < 100; ++round) {
        const std::string job = "F" + std::to_string(round);
        start_job(job);
        ASSERT_TRUE(wp::launch(job, fast, json::object(), rt::worker_host()));
        {
            auto lock = rt::take_engine();
            // A fast worker may already be gone from the map, so a round can add no handle. The
            // shared pointer keeps the others usable after their runs end.
            if (auto it = (*lock)->scan_jobs.workers.find(job); it != (*lock)->scan_jobs.workers.end()) handles.push_back(it->second);
        }
        // Odd rounds cancel and even rounds pause. The result is ignored because the worker may
        // finish first.
        std::thread racer([&] { (void)(round % 2 ? rt::cancel(job) : rt::pause(job, "thermal_pressure")); });
        racer.join();
        wait_idle();
    }
    for (auto& h : handles) {
        EXPECT_TRUE(h->reaped());
        EXPECT_FALSE(h->kill());  // after the reap nothing is sent
    }
    int status = 0;
    // With WNOHANG, 0 means the child has not changed state; its own pid would mean that a signal
    // had ended it.
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still alive
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
}
