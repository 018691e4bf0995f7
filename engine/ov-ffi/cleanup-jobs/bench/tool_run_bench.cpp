// The two engine-lock holds of an owning-tool run: the first (job, journal,
// intent, observation, registration) and the second (registry release, the
// finding update and the job's end in the store). Each iteration times one
// hold, lock taking included, of a freshly committed job; the user
// interface polls every 100 ms, so both must stay far below that. The
// second hold's time is mostly the store's two durable commits: compare it
// with the reference write.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/tool_cleanup_run.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_ffi/tool_home.hpp"
#include "ov_ffi/tool_grant.hpp"

namespace rt = ov_ffi::runtime;
namespace tc = ov_ffi::tool_cleanup;
using ov_core::policy::ToolKind;

namespace {

struct Bench {
    Bench() {
        rt::testing::reset_engine_for_tests();
        if (!ov_ffi::runtime::testing::install_engine_for_tests(dir / "engine.sqlite")) throw std::runtime_error("initialize failed");
        auto lock = rt::take_engine();
        (*lock)->cleanup_jobs.tool_candidates = tools.candidates;
        ov_ffi::testing::ToolHome::add_scan((*lock)->store, "scan", {tools.finding(ToolKind::pip, "pip")});
    }
    ~Bench() { rt::testing::reset_engine_for_tests(); }

    // A committed job with a fresh observation waiting for it.
    std::string committed() {
        auto lock = rt::take_engine();
        auto intent = tc::prepare_tool_cleanup((*lock)->store, "scan", "pip", true, tools.home, tools.history,
                                               {tools.home}, {}, tools.candidates);
        if (!intent) throw std::runtime_error(intent.error());
        (*lock)->running_owners = std::set<std::string>{"Finder", "Terminal"};
        return intent->job_id;
    }
    rt::ToolGrant grant(const std::string& job) {
        auto lock = rt::take_engine();
        auto granted = rt::grant_tool_run(lock->engine(), job);
        if (!granted) throw std::runtime_error(granted.error());
        return std::move(*granted);
    }
    // What a run that left the cache as it was reports.
    tc::ToolExecution untouched(const rt::ToolGrant& grant) {
        auto left = tc::observe_remaining_cache(grant.intent, *ov_scan::read_identity(tools.cache(ToolKind::pip)), {});
        if (!left) throw std::runtime_error(left.error());
        return tc::ToolExecution{.error = std::nullopt,
                                 .remaining_snapshot = left->snapshot,
                                 .exit_status = 0,
                                 .remaining_known = true,
                                 .empty_contents = left->empty_contents};
    }

    test_support::TempDir dir;
    ov_ffi::testing::ToolHome tools{dir.path()};
};

void BM_FirstHold(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string job = bench.committed();
        state.ResumeTiming();
        {
            auto lock = rt::take_engine();
            auto granted = rt::grant_tool_run(lock->engine(), job);
            benchmark::DoNotOptimize(granted);
            if (!granted) state.SkipWithError(granted.error().c_str());
        }
        state.PauseTiming();
        rt::take_engine().value()->cleanup_jobs.cancellations.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstHold)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_SecondHold(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        state.PauseTiming();
        const rt::ToolGrant grant = bench.grant(bench.committed());
        const tc::ToolExecution execution = bench.untouched(grant);
        state.ResumeTiming();
        {
            auto lock = rt::take_engine();
            auto receipt = rt::end_tool_run(lock->engine(), grant, execution);
            benchmark::DoNotOptimize(receipt);
            if (!receipt) state.SkipWithError(receipt.error().c_str());
        }
    }
}
BENCHMARK(BM_SecondHold)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The reference: one write transaction of the same store (the second hold
// commits two, the finding first and then the job's end).
void BM_ReferenceOneStoreWrite(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        auto lock = rt::take_engine();
        auto written = (*lock)->store.record_job_event("scan", {{"type", "reference"}});
        if (!written) state.SkipWithError(written.error().display().c_str());
    }
}
BENCHMARK(BM_ReferenceOneStoreWrite)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
