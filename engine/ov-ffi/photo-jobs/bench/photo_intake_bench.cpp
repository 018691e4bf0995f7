// The photo intake: metadata in assets per second with and without reuse of a
// cached analysis, with the lock hold of one call (the whole call holds it)
// at the 99th percentile; and resource streaming in bytes per second against
// BLAKE3 of the same bytes in this process.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <blake3.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/cache_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace rt = ov_ffi::runtime;
using nlohmann::json;

namespace {

// An engine on a fresh database for one benchmark, removed afterwards.
class BenchEngine {
public:
    BenchEngine() {
        rt::testing::reset_engine_for_tests();
        ok_ = ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value();
    }
    ~BenchEngine() { rt::testing::reset_engine_for_tests(); }
    bool ok() const { return ok_; }

private:
    // TMPDIR picks the disk, so a run can tell commit cost from the engine's own
    test_support::TempDir dir_{"ov-ffi-bench", test_support::tmpdir_or_tmp()};
    bool ok_ = false;
};

json metadata(const std::string& asset) {
    return {{"assetIdentifier", asset},
            {"modificationSignature", "sig-" + asset},
            {"analysisProvider", "apple_vision"},
            {"preprocessingVersion", 1},
            {"visionRevision", 2},
            {"mediaType", 1},
            {"pixelWidth", 4032},
            {"pixelHeight", 3024},
            {"creationTime", 1.7e9},
            {"resources", {{{"index", 0}, {"type", 1}}}}};
}

// What an observation leaves in the cache, with a 192-byte appearance.
json cached_analysis(const std::string& asset) {
    json record = metadata(asset);
    record["analysisCacheComplete"] = true;
    record["analysisCacheUsed"] = false;
    record["quality"] = {{"sharpness", 0.01},
                         {"exposure", {{"mean", 0.5}, {"darkFraction", 0.1}, {"brightFraction", 0.1}}}};
    record["signals"] = {
        {"featurePrint", {{"provider", "apple_vision"}, {"revision", 2}, {"status", "available"}}},
        {"faceQuality", {{"provider", "apple_vision"}, {"status", "available"}, {"value", json::array()}}}};
    record["appearance"] = std::vector<int>(192, 100);
    record["score"] = 0.5;
    record["unavailableEvidence"] = json::array();
    return record;
}

void BM_MetadataIntake(benchmark::State& state) {
    const bool reuse = state.range(0) != 0;
    BenchEngine engine;
    if (!engine.ok() || !rt::begin_photo_job("p")) {
        state.SkipWithError("setup failed");
        return;
    }
    std::uint64_t n = 0;
    std::vector<double> holds;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string asset = "asset-" + std::to_string(n++);
        if (reuse) {
            auto lock = rt::take_engine();
            (void)(*lock)->store.put_analysis(*rt::photo_cache::key(asset, metadata(asset), nullptr),
                                              cached_analysis(asset));
        }
        json record = metadata(asset);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = rt::submit_metadata_cached("p", asset, std::move(record));
        holds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r || *r != reuse) {
            state.SkipWithError(r ? "unexpected reuse answer" : r.error().c_str());
            break;
        }
    }
    std::sort(holds.begin(), holds.end());
    double total = 0;
    for (const double h : holds) total += h;
    if (!holds.empty()) {
        state.counters["p50_call_ms"] = holds[holds.size() / 2];
        state.counters["p99_call_ms"] = holds[std::min(holds.size() - 1, holds.size() * 99 / 100)];
        state.counters["assets_per_s"] = static_cast<double>(holds.size()) / (total / 1000);
    }
}
BENCHMARK(BM_MetadataIntake)->Arg(0)->Arg(1)->ArgName("reuse")->Iterations(3000)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kStreamBytes = std::size_t{64} << 20;

const std::vector<std::uint8_t>& stream_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kStreamBytes);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        return b;
    }();
    return bytes;
}

// One asset of one 64 MiB resource, cut into chunks of range(0) bytes: begin,
// chunks and end (CPU time; the machine may be shared).
void BM_ResourceStream(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto& bytes = stream_bytes();
    BenchEngine engine;
    if (!engine.ok() || !rt::begin_photo_job("p")) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lock = rt::take_engine();
            (void)ov_ffi::photo_jobs::put((*lock)->store, "p", "a", {{"source", "folder"}, {"mediaType", 1}});
        }
        state.ResumeTiming();
        bool ok = rt::resource_begin("p", "a", "0", 1).has_value();
        for (std::size_t at = 0; ok && at < bytes.size(); at += chunk)
            ok = rt::resource_chunk("p", "a", "0", std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)))
                     .has_value();
        ok = ok && rt::resource_end("p", "a", "0");
        // the finish writes the member once per asset: store cost, not streaming
        state.PauseTiming();
        ok = ok && rt::finish_resources("p", "a", 1);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_ResourceStream)->RangeMultiplier(4)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

// The reference: BLAKE3 of the same bytes in the same chunks.
void BM_Blake3Reference(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto& bytes = stream_bytes();
    for (auto _ : state) {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            blake3_hasher_update(&hasher, bytes.data() + at, std::min(chunk, bytes.size() - at));
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_Blake3Reference)->RangeMultiplier(4)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
