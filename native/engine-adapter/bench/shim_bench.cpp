// A shim call against a direct call of its entry point: what the lookup by
// name adds. Before initialisation the engine refuses at once, so the
// difference is the shim's own cost.
#include <benchmark/benchmark.h>

#include "orvane_engine/engine_calls.hpp"
#include "orvane_engine/shim.h"
#include "ov_ffi/c_entry_points.h"

namespace {

const std::uint8_t kJob[] = "bench-job";
const std::uint8_t kReason[] = "user_cancelled";

void direct_pause(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ov_submit_pause(kJob, 9, kReason, 14));
}
BENCHMARK(direct_pause);

void shim_pause(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovp_submit_pause(kJob, 9, kReason, 14));
}
BENCHMARK(shim_pause);

void shim_pause_with_text_copies(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvane_engine::OrvaneEngineCalls::pair("bench-job", "user_cancelled", ovp_submit_pause));
    }
}
BENCHMARK(shim_pause_with_text_copies);

}  // namespace
