// An engine process killed at each point of a tool cleanup: the next start
// settles the job without ever running the tool again.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_ffi/tool_cleanup_testing.hpp"
#include "ov_json/value.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"
#include "ov_ffi/tool_home.hpp"
#include "ov_ffi/tool_grant.hpp"

namespace ov_ffi::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ov_core::policy::ToolKind;
using ov_store::JobStatus;

int crash_pipe = -1;

// Tells the parent that the child reached its crash point, then waits for
// the SIGKILL.
void reached_crash_point() {
    const char byte = 1;
    if (::write(crash_pipe, &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
}

class ToolCrash : public ov_ffi::testing::EngineTest {
protected:
    std::string path() const { return dir_ / "engine.sqlite"; }

    // Starts an engine on the database, with the fake tools and the scan.
    void start_engine() {
        ASSERT_TRUE(initialize(path()).has_value());
        auto lock = take_engine();
        (*lock)->cleanup_jobs.tool_candidates = tools_.candidates;
        (*lock)->cleanup_jobs.tool_limits.deadline = 20s;
    }

    std::string commit(const std::string& finding) {
        auto lock = take_engine();
        auto intent = tool_cleanup::prepare_tool_cleanup((*lock)->store, "scan", finding, true, tools_.home,
                                                         tools_.history, {tools_.home}, {}, tools_.candidates);
        return intent ? intent->job_id : std::string();
    }

    // Runs `body` in a forked engine process and kills it with SIGKILL once
    // `crashed` holds (or the body reported its crash point). Answers the
    // job id the body committed.
    std::string crash(const std::function<void(const std::string& job)>& body,
                      const std::function<bool()>& crashed = {}) {
        const std::string job_file = dir_ / "job";
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            crash_pipe = fds[1];
            start_engine();
            const std::string job = commit("pip");
            if (job.empty()) ::_exit(2);
            std::ofstream(job_file) << job;
            body(job);
            ::_exit(4);  // never reached a crash point
        }
        ::close(fds[1]);
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // generous on a busy machine
        bool reached = false;
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                char byte = 0;
                reached = ::read(fds[0], &byte, 1) == 1;
                if (!reached) break;  // the child ended on its own
            }
            if (crashed && crashed()) reached = true;
        }
        EXPECT_TRUE(reached) << "the engine process never reached its crash point";
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return ov_ffi::testing::slurp(job_file);
    }

    // After the restart: the job ended failed as interrupted, never replayed.
    void expect_settled(const std::string& job) {
        start_engine();
        {
            auto lock = take_engine();
            ov_store::Store& store = (*lock)->store;
            EXPECT_EQ(store.job(job)->status, JobStatus::Failed);
            const json journal = store.finding(job, "intent").value().value();
            EXPECT_EQ(journal["phase"], "interrupted");
            const json receipt = journal["result"];
            EXPECT_EQ(receipt["state"], "interrupted");
            EXPECT_EQ(receipt["neverReplay"], true);
            EXPECT_EQ(receipt["requiresAttention"], true);
            EXPECT_EQ(store.checkpoint(job).value()->payload, receipt);
        }
        ASSERT_TRUE(submit_running_owners(json::array({"Finder"})).has_value());
        EXPECT_EQ(execute_tool_cleanup_json(job).error(), "Tool authority inactive or already executing");
        runtime::testing::reset_engine_for_tests();
        start_engine();  // a second start finds nothing to settle
        EXPECT_EQ(take_engine().value()->store.job(job)->status, JobStatus::Failed);
    }

    json source_finding() { return take_engine().value()->store.finding("scan", "pip").value().value(); }

    void SetUp() override {
        EngineTest::SetUp();
        start_engine();
        ov_ffi::testing::ToolHome::add_scan(take_engine().value()->store, "scan",
                                            {tools_.finding(ToolKind::pip, "pip")});
        runtime::testing::reset_engine_for_tests();  // no engine in the parent while children run
    }

    test_support::TempDir dir_;
    ov_ffi::testing::ToolHome tools_{dir_.path()};
};

TEST_F(ToolCrash, AfterTheCommit) {
    const std::string job = crash([](const std::string&) { reached_crash_point(); });
    expect_settled(job);
    EXPECT_EQ(tools_.runs(), 0);
}

TEST_F(ToolCrash, DuringTheRun) {
    tools_.set_mode("sleep");
    const std::string job = crash(
        [](const std::string& job) {
            if (!submit_running_owners(json::array()).has_value()) ::_exit(5);
            (void)execute_tool_cleanup_json(job);
        },
        [this] { return tools_.runs() > 0; });
    ::kill(-tools_.group(), SIGKILL);  // the tool outlives its engine; its deadline died with it
    expect_settled(job);
    EXPECT_EQ(tools_.runs(), 1);
    EXPECT_EQ(source_finding()["action"], "tool");  // whatever it showed
}

TEST_F(ToolCrash, AfterTheRunBeforeItsOutcome) {
    tools_.set_mode("remove");
    const std::string job = crash([](const std::string& job) {
        if (!submit_running_owners(json::array()).has_value()) ::_exit(5);
        std::optional<ToolGrant> grant;
        {
            auto lock = take_engine();
            auto granted = grant_tool_run(lock->engine(), job);
            if (!granted) ::_exit(6);
            grant.emplace(std::move(*granted));
        }
        (void)run_granted_tool(*grant);
        reached_crash_point();
    });
    expect_settled(job);
    EXPECT_EQ(tools_.runs(), 1);
    EXPECT_FALSE(source_finding().contains("lastToolOutcome"));
}

TEST_F(ToolCrash, BetweenTheFindingUpdateAndTheJobsEnd) {
    tools_.set_mode("remove");
    const std::string job = crash([](const std::string& job) {
        tool_cleanup::testing::set_after_finding_update(reached_crash_point);
        if (!submit_running_owners(json::array()).has_value()) ::_exit(5);
        (void)execute_tool_cleanup_json(job);
    });
    expect_settled(job);
    EXPECT_EQ(tools_.runs(), 1);
    EXPECT_EQ(source_finding()["lastToolOutcome"], "deleted");  // written before the crash
}

TEST_F(ToolCrash, StartSettlesStoredJournalsAndStopsAtAnUnknownPhase) {
    start_engine();
    const std::string partial = commit("pip");
    const std::string cleared = commit("pip");
    const std::string prepared = commit("pip");
    auto set_phase = [&](const std::string& job, const std::string& phase, const char* state) {
        auto lock = take_engine();
        json record = (*lock)->store.finding(job, "intent").value().value();
        record["phase"] = phase;
        if (state) record["result"] = json{{"jobId", job}, {"state", state}};
        ASSERT_TRUE((*lock)->store.update_saved_finding(job, "intent", record).has_value());
    };
    set_phase(partial, "finished", "partial");
    set_phase(cleared, "finished", "cleared");
    set_phase(prepared, "prepared", nullptr);
    runtime::testing::reset_engine_for_tests();

    EXPECT_EQ(initialize(path()).error(), "Unknown tool journal phase");
    EXPECT_EQ(take_engine().error(), "Initialize the local engine first");

    // withdrawn by hand, the job no longer stops the start
    {
        auto store = ov_store::Store::open(path()).value();
        ASSERT_TRUE(store.transition_job(prepared, JobStatus::Failed, false).has_value());
    }
    start_engine();
    auto lock = take_engine();
    EXPECT_EQ((*lock)->store.job(partial)->status, JobStatus::Failed);
    EXPECT_EQ((*lock)->store.job(cleared)->status, JobStatus::Completed);
    // the stored result keeps its form; the settling receipt forbids a replay
    EXPECT_FALSE((*lock)->store.finding(partial, "intent").value().value()["result"].contains("neverReplay"));
    EXPECT_EQ((*lock)->store.checkpoint(partial).value()->payload["neverReplay"], true);
    EXPECT_EQ(tools_.runs(), 0);
}

}  // namespace
}  // namespace ov_ffi::runtime
