// The worker host against a recording host and small shell-script workers:
// what it reports, in which order, and that a refused run leaves no process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_ffi/worker_process_testing.hpp"

namespace wp = ov_ffi::worker_process;
using nlohmann::json;

namespace {

// One list under one mutex takes the calls of all three callbacks, so comparing `calls` checks
// their order as well as their content. The callbacks capture `this`, so a recorder has to outlive
// the run it was given to; the tests call wait_idle() before they read it.
struct HostRecorder {
    std::mutex mutex;
    std::vector<std::string> calls;  // "started", "batch <types>", "finished <error or ok>"
    std::shared_ptr<wp::WorkerHandle> worker;
    std::optional<std::string> refuse_start;

    wp::RunHost host() {
        return {.started = [this](std::string_view, const std::shared_ptr<wp::WorkerHandle>& w) -> ov_ffi::Outcome<> {
                    std::lock_guard lock(mutex);
                    calls.push_back("started");
                    // Kept before the refusal is returned, so that a test of a refused start still
                    // has a handle to ask whether the process was reaped.
                    worker = w;
                    if (refuse_start) return std::unexpected(*refuse_start);
                    return {};
                },
                .batch_ready = [this](std::string_view job, std::vector<json> values) -> ov_ffi::Outcome<> {
                    std::lock_guard lock(mutex);
                    std::string call = "batch " + std::string(job);
                    // `value` throws on anything but an object, so the workers here must print
                    // objects only; one without a `type` shows as "?".
                    for (const auto& v : values) call += " " + v.value("type", std::string("?"));
                    calls.push_back(call);
                    return {};
                },
                .finished =
                    [this](std::string_view, const std::optional<std::string>& error,
                           const std::shared_ptr<wp::WorkerHandle>& w) {
                        std::lock_guard lock(mutex);
                        // The suffix makes the text differ when the handle is not the one passed
                        // to `started`, so the plain "finished ok" comparison also checks the
                        // handle.
                        calls.push_back("finished " + error.value_or("ok") + (w == worker ? "" : " (another worker)"));
                    }};
    }
};

// The deadline turns a run that never ends into a failure. An ASSERT leaves only this helper, so
// the calling test goes on after it.
void wait_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wp::testing::active_runs() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(wp::testing::active_runs(), 0u);
}

class RunHostTest : public ::testing::Test {
protected:
    // Reads its request, then prints `output`.
    std::string worker(const std::string& output) {
        // The output goes through a file of its own, so the quotes in the JSON need no escaping in
        // the script.
        const std::string out = dir / "out";
        std::ofstream(out, std::ios::binary) << output;
        const std::string path = dir / "worker.sh";
        // `head` takes the one request line before anything is printed. The temporary stream
        // closes at the end of the statement, so the script is complete before it is launched.
        std::ofstream(path) << "#!/bin/sh\nhead -n 1 >/dev/null\ncat '" << out << "'\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    static std::string line(std::string_view type) {
        return json{{"protocolVersion", 1}, {"jobId", "J"}, {"type", type}}.dump() + "\n";
    }

    test_support::TempDir dir;
    HostRecorder recorder;
};

}  // namespace

TEST_F(RunHostTest, ACleanRunReportsItsBatchesInOrderThenFinishesOnce) {
    const auto program = worker(line("phase") + line("file") + line("snapshot") + line("file") + line("finished"));
    ASSERT_TRUE(wp::launch("J", program, json{{"jobId", "J"}}, recorder.host()));
    wait_idle();
    std::lock_guard lock(recorder.mutex);
    // Five lines make two batches: the first snapshot closes the one it joins, and the final
    // "finished" line closes the rest.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"started", "batch J phase file snapshot",
                                                        "batch J file finished", "finished ok"}));
    ASSERT_TRUE(recorder.worker);
    EXPECT_TRUE(recorder.worker->reaped());
}

TEST_F(RunHostTest, AnEndingWithoutSummaryIsReportedWithItsReason) {
    // The script ends without a "finished" line; the event it did send must still arrive, ahead of
    // the error.
    ASSERT_TRUE(wp::launch("J", worker(line("file")), json::object(), recorder.host()));
    wait_idle();
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"started", "batch J file",
                                        "finished Worker stopped before full coverage; partial results retained"}));
}

TEST_F(RunHostTest, ARefusedStartKillsTheWorkerAndReportsNothingMore) {
    recorder.refuse_start = "Job cancelled before worker launch";
    auto r = wp::launch("J", worker(line("finished")), json::object(), recorder.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Job cancelled before worker launch");
    wait_idle();
    std::lock_guard lock(recorder.mutex);
    // The script has a "finished" line to print, yet neither a batch nor a `finished` call may
    // follow the refusal.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"started"});
    ASSERT_TRUE(recorder.worker);
    EXPECT_TRUE(recorder.worker->reaped());
}
