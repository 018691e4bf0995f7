// The running-owner snapshot against the process-status tool run directly,
// on a machine crowded with processes (TARNWELL_BENCH_PROCESSES, 2,000 by
// default). Both run the same tool with the same arguments; the difference
// is the parse, the checks and the running applications. Beside them the
// observation from the process table read directly, the table's reading
// alone (its floor) and the checks of its listing alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_adapter/running_owners.hpp"
#include "platform/apps/apps.hpp"
#include "platform/process/process.hpp"

namespace {

namespace pp = platform::process;

pp::SpawnOptions ps_options() {
    pp::SpawnOptions options;
    options.program = "/bin/ps";
    // The empty header after each "=" makes ps leave out its header line, so the output holds
    // process lines alone.
    options.arguments = {"-A", "-o", "pid=", "-o", "comm="};
    options.environment = {"LC_ALL=C", "LANG=C", "PATH=/usr/bin:/bin"};
    options.output = pp::Stdio::Pipe;
    options.errors = pp::Stdio::Pipe;
    return options;
}

void direct_ps(benchmark::State& state) {
    const auto options = ps_options();
    pp::RunLimits limits;
    limits.output_cap = orvane_engine::OVRunningOwners::kOutputCap;
    for (auto _ : state) {
        auto run = pp::run(options, limits);
        // SkipWithError marks the run as failed but doesn't leave the loop; the single iteration
        // set at registration ends it.
        if (!run || !run->status.exited) state.SkipWithError("ps failed");
        benchmark::DoNotOptimize(run);
    }
}

void snapshot(benchmark::State& state) {
    for (auto _ : state) {
        auto names = orvane_engine::OVRunningOwners::snapshot();
        if (!names) state.SkipWithError("snapshot refused");
        benchmark::DoNotOptimize(names);
    }
}

void observe(benchmark::State& state) {
    for (auto _ : state) {
        auto names = orvane_engine::OVRunningOwners::observe();
        if (!names) state.SkipWithError("observation refused");
        benchmark::DoNotOptimize(names);
    }
}

void process_table(benchmark::State& state) {
    for (auto _ : state) {
        auto table = platform::apps::running_processes();
        if (!table) state.SkipWithError("no process table");
        benchmark::DoNotOptimize(table);
    }
}

void parse_listing(benchmark::State& state) {
    // Captured once, outside the timed loop, so the figure holds the parse and not the running of
    // ps.
    const auto run = pp::run(ps_options(), pp::RunLimits{});
    if (!run) return state.SkipWithError("ps failed");
    for (auto _ : state) {
        auto names = orvane_engine::OVRunningOwners::parse(run->output.kept);
        benchmark::DoNotOptimize(names);
    }
}

// Picks a sample that was really measured, without interpolating. With 60 repetitions 0.99 * 59 =
// 58.41 is cut to index 58, the second largest. values must not be empty, as size() - 1 would
// wrap.
double p99(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::ranges::sort(sorted);
    return sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

// One iteration per repetition makes each of the 60 samples a single call, so p99 speaks of calls
// and not of batch averages. Real time is needed because ps works in a child process, whose time
// this thread's CPU clock doesn't see.
BENCHMARK(direct_ps)->UseRealTime()->Iterations(1)->Repetitions(60)->ComputeStatistics("p99", p99)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot)->UseRealTime()->Iterations(1)->Repetitions(60)->ComputeStatistics("p99", p99)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);
BENCHMARK(observe)->UseRealTime()->Iterations(1)->Repetitions(60)->ComputeStatistics("p99", p99)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);
BENCHMARK(process_table)->UseRealTime()->Iterations(1)->Repetitions(60)->ComputeStatistics("p99", p99)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);
// Left without a fixed iteration count: the library repeats the parse until its timing is steady
// enough, and no p99 is computed.
BENCHMARK(parse_listing)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const char* wanted = std::getenv("TARNWELL_BENCH_PROCESSES");
    // Unset gives 2,000. Text that atoi can't read gives 0, and the benchmarks then run without
    // added processes.
    const int count = wanted ? std::atoi(wanted) : 2000;
    std::vector<pp::Child> crowd;
    pp::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.arguments = {"3600"};
    sleeper.output = pp::Stdio::Null;
    // The sleepers must be running before the benchmarks start. A spawn that fails is passed over,
    // so the crowd can be smaller than count.
    for (int i = 0; i < count; ++i)
        if (auto child = pp::spawn(sleeper)) crowd.push_back(std::move(*child));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // All are signalled before the first wait, so they end side by side; the waits then reap them.
    for (auto& child : crowd) child.kill();
    for (auto& child : crowd) (void)child.wait();
    return 0;
}
