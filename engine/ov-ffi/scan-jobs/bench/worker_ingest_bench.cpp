// Ingesting worker batches through the engine: events per second, and the
// engine-lock hold of one batch (the whole call holds it) at the 99th percentile.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/job.hpp"
#include "test_support/temp_dir.hpp"

namespace rt = ov_ffi::runtime;
using nlohmann::json;

namespace {

// Size and times are fixed; callers vary the inode and pass the mode in octal, with the file type
// bits included.
json identity(std::uint64_t inode, std::uint32_t mode) {
    return {{"device", 1},   {"inode", inode}, {"mode", mode}, {"links", 1},       {"size", 4096},
            {"modified", 1}, {"nanos", 0},     {"changed", 1}, {"changeNanos", 0}, {"flags", 0}};
}

// Every iteration feeds new paths into the same store, so the store grows as the run goes on.
// Building the JSON is kept out of the benchmark's time, and each ingest call is also timed by
// hand, because the percentile needs single samples.
void BM_IngestWorkerBatches(benchmark::State& state) {
    const test_support::TempDir folder("ov-ffi-bench");
    const std::string dir = folder.path();
    rt::testing::reset_engine_for_tests();
    if (!ov_ffi::runtime::testing::install_engine_for_tests(dir + "/engine.sqlite")) {
        state.SkipWithError("initialize failed");
        return;
    }
    const std::string root = dir + "/root";
    {
        auto lock = rt::take_engine();
        (void)(*lock)->store.create_job("B", "filesystem");
        (void)(*lock)->store.transition_job("B", ov_store::JobStatus::Running, false);
        rt::ScanContext context;
        context.roots = {root};
        context.home = dir + "/home";
        context.history = dir + "/history";
        (*lock)->scan_jobs.scans.emplace("B", std::move(context));
    }
    const auto batch_size = static_cast<std::size_t>(state.range(0));
    std::uint64_t inode = 0, events = 0;
    std::vector<double> holds;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<json> batch;
        batch.reserve(batch_size);
        // folders with a snapshot each, and files inside them
        while (batch.size() + 2 <= batch_size) {
            // The inode rises twice per pair: d1 has inode 1 and its file 2, then comes d3 with 3
            // and 4. No path or inode repeats across batches.
            const std::string folder = root + "/d" + std::to_string(++inode);
            const json id = identity(inode, 040755);
            batch.push_back({{"protocolVersion", 1},
                             {"jobId", "B"},
                             {"type", "directory"},
                             {"elapsedMs", 1},
                             {"file", {{"path", folder}, {"identity", id}}}});
            batch.push_back({{"protocolVersion", 1},
                             {"jobId", "B"},
                             {"type", "file"},
                             {"elapsedMs", 1},
                             {"file", {{"path", folder + "/f"}, {"identity", identity(++inode, 0100644)}}}});
        }
        // Counted before the batch is moved into the ingest call.
        events += batch.size();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = rt::ingest_worker_batch("B", std::move(batch));
        holds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r) {
            state.SkipWithError(r.error().c_str());
            // After SkipWithError the loop has to be left by hand.
            break;
        }
    }
    std::sort(holds.begin(), holds.end());
    if (!holds.empty()) {
        // With 400 samples the index is 400 * 99 / 100 = 396, the fourth largest hold.
        state.counters["p99_batch_ms"] = holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
        state.counters["max_batch_ms"] = holds.back();
    }
    // kIsRate divides the total by the measured time, which leaves out the paused building.
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    // Reset while the temp folder still exists; it is removed when the function returns.
    rt::testing::reset_engine_for_tests();
}
// The iteration count is fixed so that each run ends with the same load: 400 batches of 128, or
// 51,200 events. A count chosen by the library would change how large the store gets.
BENCHMARK(BM_IngestWorkerBatches)->Arg(128)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
