// The pixel analysis at the normalised picture sizes, beside one plain pass
// summing the same bytes as the reference for ratios. Compare ns_per_pixel
// across sizes: the analysis is linear, so it should stay flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "ov_core/photo_pixels.hpp"

namespace {

std::vector<std::uint8_t> rgba(std::size_t side) {
    std::mt19937_64 rng(side);
    std::vector<std::uint8_t> out(side * side * 4);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Seconds per pixel, shown with an SI prefix ("1.2n" is 1.2 ns).
void per_pixel(benchmark::State& state, std::size_t side) {
    state.counters["per_pixel"] = benchmark::Counter(
        static_cast<double>(side * side), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AnalyzePixels(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    const auto pixels = rgba(side);
    for (auto _ : state) {
        auto result = ov_core::photo::analyze_pixels(pixels, side, side);
        benchmark::DoNotOptimize(result);
    }
    per_pixel(state, side);
}

void BM_PlainSum(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    const auto pixels = rgba(side);
    for (auto _ : state) {
        std::uint64_t sum = std::accumulate(pixels.begin(), pixels.end(), std::uint64_t{0});
        benchmark::DoNotOptimize(sum);
    }
    per_pixel(state, side);
}

}  // namespace

BENCHMARK(BM_AnalyzePixels)->Arg(768)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSum)->Arg(768)->Arg(2048)->Unit(benchmark::kMillisecond);
