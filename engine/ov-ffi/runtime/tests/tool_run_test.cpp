#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"
#include "ov_ffi/tool_home.hpp"

namespace ov_ffi::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ov_core::policy::ToolKind;
using ov_store::JobStatus;

constexpr std::string_view kInactive = "Tool authority inactive or already executing";

// An engine whose owning tools are the fakes of a temporary home, with a
// completed scan of their three caches.
struct ToolScene {
    void start() {
        ASSERT_TRUE(ov_ffi::runtime::initialize(dir_ / "engine.sqlite").has_value());
        auto lock = take_engine();
        (*lock)->cleanup_jobs.tool_candidates = tools_.candidates;
        (*lock)->cleanup_jobs.tool_limits.deadline = 2s;
        ov_ffi::testing::ToolHome::add_scan((*lock)->store, "scan",
                                            {tools_.finding(ToolKind::npm, "npm"), tools_.finding(ToolKind::pip, "pip"),
                                             tools_.finding(ToolKind::uv, "uv")});
    }

    // Commits one tool cleanup of the scan's finding and answers its job id.
    std::string commit(const std::string& finding) {
        auto lock = take_engine();
        auto intent = tool_cleanup::prepare_tool_cleanup((*lock)->store, "scan", finding, true, tools_.home,
                                                         tools_.history, {tools_.home}, {}, tools_.candidates);
        EXPECT_TRUE(intent.has_value()) << intent.error();
        return intent ? intent->job_id : std::string();
    }
    void observe(std::vector<std::string> names = {"Finder"}) {
        ASSERT_TRUE(submit_running_owners(json(names)).has_value());
    }
    json execute(const std::string& job) {
        observe();
        auto answer = execute_tool_cleanup_json(job);
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer ? ov_json::parse_value(*answer).value() : json();
    }
    std::string refusal(const std::string& job) {
        auto answer = execute_tool_cleanup_json(job);
        return answer ? "<receipt>" : answer.error();
    }
    JobStatus status(const std::string& job) { return take_engine().value()->store.job(job)->status; }
    json journal(const std::string& job) { return take_engine().value()->store.finding(job, "intent").value().value(); }
    void set_journal(const std::string& job, const json& record) {
        ASSERT_TRUE(take_engine().value()->store.update_saved_finding(job, "intent", record).has_value());
    }
    bool holds_observation() { return take_engine().value()->running_owners.has_value(); }

    test_support::TempDir dir_;
    ov_ffi::testing::ToolHome tools_{dir_.path()};
};

class ToolRun : public ov_ffi::testing::EngineTest, public ToolScene {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        start();
    }
};

TEST_F(ToolRun, FirstHoldRefusesWhatIsNotGranted) {
    const std::string job = commit("pip");
    EXPECT_EQ(refusal(job), "Fresh native running-app observation required");

    observe();
    EXPECT_NE(refusal("tool-cleanup-unknown"), "<receipt>");
    EXPECT_TRUE(holds_observation());  // not consumed by an earlier refusal

    json record = journal(job);
    json changed = record;
    changed["intent"]["jobId"] = "tool-cleanup-other";
    set_journal(job, changed);
    EXPECT_EQ(refusal(job), "Mismatched tool job");
    EXPECT_TRUE(holds_observation());

    changed = record;
    changed["phase"] = "finished";
    set_journal(job, changed);
    EXPECT_EQ(refusal(job), "Tool authority already consumed");
    changed.erase("phase");
    set_journal(job, changed);
    EXPECT_EQ(refusal(job), "Tool authority already consumed");
    set_journal(job, record);

    {
        auto lock = take_engine();
        ASSERT_TRUE((*lock)->store.create_job("tool-cleanup-bare", "toolCleanup").has_value());
        ASSERT_TRUE((*lock)->store.transition_job("tool-cleanup-bare", JobStatus::Running, false).has_value());
    }
    EXPECT_EQ(refusal("tool-cleanup-bare"), "Missing tool intent");

    // a run in progress holds its registry entry
    take_engine().value()->cleanup_jobs.cancellations.emplace(job, ov_scan::Cancellation{});
    EXPECT_EQ(refusal(job), kInactive);
    take_engine().value()->cleanup_jobs.cancellations.erase(job);

    EXPECT_EQ(execute(job)["state"], "partial");  // the fake left the cache as it was
    EXPECT_FALSE(holds_observation());            // each run needs a new one
    observe();
    EXPECT_EQ(refusal(job), kInactive);  // finished
    EXPECT_EQ(tools_.runs(), 1);
    EXPECT_TRUE(take_engine().value()->cleanup_jobs.cancellations.empty());
}

TEST_F(ToolRun, RunsTheToolOnceAndRecordsTheOutcome) {
    tools_.set_mode("remove");
    const std::string job = commit("npm");
    const json receipt = execute(job);
    EXPECT_EQ(receipt["state"], "deleted");
    EXPECT_EQ(receipt["exitStatus"], 0);
    EXPECT_EQ(receipt["error"], nullptr);
    EXPECT_EQ(receipt["jobId"], job);
    EXPECT_EQ(receipt["findingId"], "npm");
    EXPECT_EQ(status(job), JobStatus::Completed);
    EXPECT_EQ(journal(job)["phase"], "finished");
    EXPECT_EQ(tools_.argv(), (std::vector<std::string>{"cache", "clean", "--force", "--cache", tools_.home + "/.npm"}));
    EXPECT_EQ(tools_.runs(), 1);
    const json finding = take_engine().value()->store.finding("scan", "npm").value().value();
    EXPECT_EQ(finding["action"], "none");
    EXPECT_EQ(finding["lastToolOutcome"], "deleted");
}

TEST_F(ToolRun, FailuresOfTheRunEndInAFailedReceipt) {
    struct Case {
        const char* name;
        std::string mode;
        std::function<void(ToolScene&)> before;  // after the commit, before the run
        std::string error;
        int exit_status;
        int runs;
    };
    const auto none = [](ToolScene&) {};
    const Case cases[] = {
        {"past the deadline", "sleep", [](ToolScene&) { take_engine().value()->cleanup_jobs.tool_limits.deadline = 300ms; },
         std::string(tool_cleanup::kDeadlineText), -1, 1},
        {"output left open", "hold", none, "Command output did not close", -1, 1},
        {"killed by a signal", "signal", none, "", -1, 1},
        {"a non-zero exit", "fail", none, "", 3, 1},
        {"a changed executable", "remove", [](ToolScene& t) { ::chmod(t.tools_.program(ToolKind::uv).c_str(), 0700); },
         "Tool executable changed", -1, 0},
        {"an executable no longer resolved", "remove",
         [](ToolScene& t) {
             take_engine().value()->cleanup_jobs.tool_candidates[2] = {t.tools_.bin + "/none", "/bin/true"};
         },
         "Tool executable changed", -1, 0},
        {"a cache changed after the commit", "remove",
         [](ToolScene& t) { std::ofstream(t.tools_.cache(ToolKind::uv) + "/late") << "x"; },
         "Tool cache changed before execution", -1, 0},
        {"the owning tool running", "remove",
         [](ToolScene&) { ASSERT_TRUE(submit_running_owners(json::array({"UV"})).has_value()); },
         "Owning application or tool is running", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::testing::reset_engine_for_tests();
        ToolScene t;
        t.start();
        t.tools_.set_mode(c.mode);
        const std::string job = t.commit("uv");
        t.observe();
        c.before(t);
        auto answer = execute_tool_cleanup_json(job);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const json receipt = ov_json::parse_value(*answer).value();
        EXPECT_EQ(receipt["state"], "failed");
        EXPECT_EQ(receipt["requiresAttention"], true);
        EXPECT_EQ(receipt["exitStatus"], c.exit_status);
        EXPECT_EQ(receipt["error"], c.error.empty() ? json(nullptr) : json(c.error));
        EXPECT_EQ(t.status(job), JobStatus::Failed);
        EXPECT_EQ(t.tools_.runs(), c.runs);
    }
}

TEST_F(ToolRun, CancelStopsARunningToolAndWithdrawsAPendingOne) {
    tools_.set_mode("sleep");
    const std::string job = commit("pip");
    observe();
    std::thread run([&] {
        auto answer = execute_tool_cleanup_json(job);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const json receipt = ov_json::parse_value(*answer).value();
        EXPECT_EQ(receipt["state"], "failed");
        EXPECT_EQ(receipt["error"], tool_cleanup::kDeadlineText);
    });
    while (tools_.runs() == 0) std::this_thread::sleep_for(1ms);
    // a second execution of the running job is refused
    observe();
    EXPECT_EQ(refusal(job), kInactive);
    EXPECT_TRUE(cancel(job).has_value());  // answers at once; the run records the outcome
    run.join();
    EXPECT_EQ(status(job), JobStatus::Failed);
    EXPECT_EQ(journal(job)["phase"], "finished");
    EXPECT_EQ(tools_.runs(), 1);

    const std::string pending = commit("uv");
    ASSERT_TRUE(cancel(pending).has_value());
    EXPECT_EQ(status(pending), JobStatus::Cancelled);
    EXPECT_EQ(journal(pending)["phase"], "aborted");
    EXPECT_EQ(journal(pending)["error"], "Cancelled before owning-tool execution");
    EXPECT_EQ(cancel(pending).error(), "invalid operation: invalid job transition");
    observe();
    EXPECT_EQ(refusal(pending), kInactive);
    EXPECT_EQ(tools_.runs(), 1);
}

// Two executions of one job at once run the tool once; a cancel racing with
// the end of a run leaves a consistent job either way.
TEST_F(ToolRun, ConcurrentCallsRunTheToolAtMostOnce) {
    tools_.set_mode("empty");
    const std::string job = commit("uv");
    observe();
    std::atomic<int> receipts = 0;
    std::atomic<bool> go = false;
    auto call = [&] {
        while (!go) std::this_thread::yield();
        if (execute_tool_cleanup_json(job)) ++receipts;
    };
    std::thread a(call), b(call);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(receipts, 1);
    EXPECT_EQ(tools_.runs(), 1);
    EXPECT_EQ(status(job), JobStatus::Completed);

    const std::string raced = commit("pip");
    observe();
    std::atomic<bool> stop = false;
    std::thread canceller([&] {
        while (!stop) (void)cancel(raced);
    });
    auto answer = execute_tool_cleanup_json(raced);
    stop = true;
    canceller.join();
    const JobStatus end = status(raced);
    const json record = journal(raced);
    if (answer) {
        EXPECT_EQ(record["phase"], "finished");
        EXPECT_EQ(end, ov_json::parse_value(*answer).value()["state"] == "cleared" ? JobStatus::Completed
                                                                                   : JobStatus::Failed);
    } else {
        EXPECT_EQ(end, JobStatus::Cancelled);
        EXPECT_EQ(record["phase"], "aborted");
    }
    EXPECT_LE(tools_.runs(), 2);
    EXPECT_TRUE(take_engine().value()->cleanup_jobs.cancellations.empty());
}

// A tool that is running is left alone by pause: its run records the outcome.
// One that has not run pauses, its journal still "executing" for the next start.
TEST_F(ToolRun, PauseRefusesARunningToolAndPausesOneThatHasNotRun) {
    const auto event_count = [](const std::string& job) {
        return take_engine().value()->store.events(job, 0, 1000).value().size();
    };
    const std::string pending = commit("uv");
    ASSERT_TRUE(pause(pending, "system_sleep").has_value());
    EXPECT_EQ(status(pending), JobStatus::Paused);
    EXPECT_EQ(journal(pending)["phase"], "executing");
    const auto pending_events = take_engine().value()->store.events(pending, 0, 1000).value();
    std::size_t pauses = 0;
    for (const auto& e : pending_events) pauses += e.payload["type"] == "pause";
    EXPECT_EQ(pauses, 1u);

    tools_.set_mode("sleep");
    const std::string job = commit("pip");
    observe();
    std::thread run([&] { (void)execute_tool_cleanup_json(job); });
    while (tools_.runs() == 0) std::this_thread::sleep_for(1ms);
    const auto before = event_count(job);
    auto refused = pause(job, "thermal_pressure");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kToolRunningPause);
    EXPECT_EQ(status(job), JobStatus::Running);
    EXPECT_EQ(event_count(job), before);  // nothing recorded
    EXPECT_TRUE(cancel(job).has_value());
    run.join();
    EXPECT_EQ(status(job), JobStatus::Failed);
    EXPECT_EQ(journal(job)["phase"], "finished");
    EXPECT_EQ(tools_.runs(), 1);
}

}  // namespace
}  // namespace ov_ffi::runtime
