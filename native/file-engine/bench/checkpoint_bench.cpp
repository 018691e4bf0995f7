// Checkpoint import as a prepared scan meets it: one non-final checkpoint per
// finding while the worker runs, then the final one repeating them all. Ten
// times the findings should cost about ten times the time.
//
// Also the size of a final checkpoint per duplicate candidate, and so how
// many candidates fit in one line of the parent's 32 MiB buffer.

#include <benchmark/benchmark.h>

#include <ov_json/value.hpp>
#include <ov_native/engine.hpp>

namespace {

using nlohmann::json;

// Puts fifty findings in each project directory: number 120 becomes app-2/build/output-120.
std::string finding_path(std::int64_t i) {
    return "/Users/someone/Projects/app-" + std::to_string(i / 50) + "/build/output-" + std::to_string(i);
}

// The remainders vary the values but keep them the same from run to run. Item 14 gets the action
// "tool", 4096 * 15 = 61440 bytes and a file count of 2.
json item(std::int64_t i) {
    const std::string path = finding_path(i);
    return {{"id", "ID-" + std::to_string(i)},
            {"path", path},
            {"title", "output-" + std::to_string(i)},
            {"subtitle", path},
            {"category", "Developer"},
            {"tier", "recommended"},
            {"recovery", "trash"},
            {"reason", "Build output that the project can make again."},
            {"action", i % 7 == 0 ? "tool" : "trash"},
            {"bytes", 4096 * (i % 97 + 1)},
            {"bytesKnown", true},
            {"fileCount", i % 13 + 1}};
}

// The other sections are present but empty, so the time measured goes mainly into the items.
json checkpoint(json items, bool final) {
    return {{"type", "checkpoint"},
            {"final", final},
            {"generatedRoots", json::array()},
            {"duplicateGroups", json::object()},
            {"duplicateCandidates", json::object()},
            {"digestCache", json::object()},
            {"items", std::move(items)}};
}

struct Stream {
    std::vector<json> partial;
    json final;
};

// Builds the input once per count and keeps it, so repeated runs of the benchmark do not pay for
// it again. References into a std::map stay valid when other counts are added.
const Stream& stream(std::int64_t findings) {
    static std::map<std::int64_t, Stream> made;
    auto& s = made[findings];
    if (s.partial.empty()) {
        json all = json::array();
        for (std::int64_t i = 0; i < findings; ++i) {
            json entry = {{"item", item(i)}};
            // Has to copy the entry here, because the next line moves it into the final list.
            s.partial.push_back(checkpoint(json::array({entry}), false));
            all.push_back(std::move(entry));
        }
        s.final = checkpoint(std::move(all), true);
    }
    return s;
}

void BM_ImportCheckpointStream(benchmark::State& state) {
    const Stream& input = stream(state.range(0));
    for (auto _ : state) {
        // A fresh engine for each round, made off the clock, so no round starts with findings
        // already imported.
        state.PauseTiming();
        auto engine = std::make_unique<ov_native::OVMacEngine>("/Users/someone");
        std::int64_t events = 0;
        engine->settings.emitter = [&](const json&) { ++events; };
        state.ResumeTiming();
        for (const auto& cp : input.partial)
            if (!engine->import_checkpoint(cp, "job")) state.SkipWithError("import failed");
        if (!engine->import_checkpoint(input.final, "job")) state.SkipWithError("final import failed");
        benchmark::DoNotOptimize(events);
        state.PauseTiming();
        // Destroys the engine off the clock, and before events, which its emitter refers to, goes
        // out of scope.
        engine.reset();
        state.ResumeTiming();
    }
    // Reports findings per second; if the cost grows in proportion, the rate is about the same for
    // both counts.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportCheckpointStream)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A candidate travels as its path in "duplicateCandidates" and, once hashed,
// as a digest-cache entry; pairs of equal size, as a scan of photos gives.
void BM_FinalCheckpointBytes(benchmark::State& state) {
    const bool hashed = state.range(1) != 0;
    const std::int64_t candidates = state.range(0);
    ov_native::OVMacEngine engine("/Users/someone");
    for (std::int64_t i = 0; i < candidates; ++i) {
        // Adding 100000 keeps the number at six digits for the counts run here, so the paths are
        // equally long.
        const std::string path = "/Users/someone/Pictures/Exports 2024/IMG_" + std::to_string(100000 + i) + ".JPG";
        // Keyed by size, and i / 2 puts two paths under each: 0 and 1 share 1,000,000, then 2 and
        // 3 share 1,000,001.
        engine.scan_state.duplicate_candidates[1'000'000 + i / 2].push_back(path);
        if (hashed) {
            ov_native::OVIdentity identity{16777234,          static_cast<std::uint64_t>(90000000 + i),
                                           0100644,           1,
                                           1'000'000 + i / 2, 1'712'000'000 + i,
                                           123456789,         1'712'000'100 + i,
                                           987654321};
            // The digest's content does not matter for the measurement, only its length of 64
            // characters.
            engine.scan_state.digest_cache[path] = {identity, std::string(64, 'a')};
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto exported = engine.export_checkpoint(std::vector<std::string>{}, true);
        if (!exported) state.SkipWithError("export failed");
        auto text = ov_json::dump(*exported);
        if (!text) state.SkipWithError("dump failed");
        // One byte more than the text, for the line feed that ends the line.
        bytes = text->size() + 1;
        benchmark::DoNotOptimize(bytes);
    }
    // Spreads the fixed parts of the checkpoint over the candidates too, which adds next to
    // nothing at 100,000.
    const double per_candidate = static_cast<double>(bytes) / static_cast<double>(candidates);
    state.counters["bytes_per_candidate"] = per_candidate;
    // 33,554,432 is 32 * 1024 * 1024. At 100 bytes per candidate, about 335,544 would fit.
    state.counters["candidates_at_32MiB"] = 33'554'432.0 / per_candidate;
}
BENCHMARK(BM_FinalCheckpointBytes)->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
