// From a raised cancellation flag to the tool's process group killed and its
// leader reaped (the executor has returned), for a fake tool that runs a
// child of its own. The executor polls every 10 ms; the worker's own signal
// latency of 20 ms is the bound to compare with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "test_support/temp_dir.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_ffi/tool_home.hpp"

namespace tc = ov_ffi::tool_cleanup;
using ov_core::policy::ToolKind;
using Clock = std::chrono::steady_clock;

namespace {

void BM_CancelToDeadGroup(benchmark::State& state) {
    test_support::TempDir dir;
    ov_ffi::testing::ToolHome tools(dir.path());
    tools.set_mode("sleep");
    const tc::ToolPlan plan{ToolKind::uv, tools.cache(ToolKind::uv), tools.mutation_root(ToolKind::uv),
                            tools.program(ToolKind::uv), *ov_scan::read_identity(tools.program(ToolKind::uv))};
    int runs = 0;
    double slowest = 0;
    for (auto _ : state) {
        const ov_scan::Cancellation cancel;
        Clock::time_point returned;
        std::thread run([&] {
            tc::ProcessToolExecutor executor;
            auto answer = executor.execute(plan, cancel);
            returned = Clock::now();
            benchmark::DoNotOptimize(answer);
        });
        ++runs;
        while (tools.runs() < runs) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // let the tool's own child start, and land anywhere in a poll interval
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + runs % 10));
        const Clock::time_point raised = Clock::now();
        cancel.cancel();
        run.join();
        const double seconds = std::chrono::duration<double>(returned - raised).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["slowest_ms"] = slowest * 1000;
}
BENCHMARK(BM_CancelToDeadGroup)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
