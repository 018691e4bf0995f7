// The whole-set grouping over libraries of 10,000 and 100,000 photos taken in
// bursts of similar shots, a tenth of them undated. Each photo is tested
// against at most 128 earlier ones, so per_photo should stay flat from one
// size to the next (within 1.5x); longest_chain is the deepest parent chain
// left at the end, since links are never shortened.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ov_core/photo_distance.hpp"
#include "ov_core/photo_grouping.hpp"

namespace {

using namespace ov_core::photo;

// Floats per print, which makes 512 bytes of feature data for each photo.
constexpr std::size_t kElements = 128;

FeaturePrint print(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return {std::move(bytes), FeatureElementType::float32, values.size(), 1};
}

// Seeded with the size, so a given size yields the same library on each run, but the small library
// is not the beginning of the large one.
std::vector<SimilarityPhoto> library(std::size_t count) {
    std::mt19937_64 rng(count);
    std::uniform_real_distribution<float> base(0.0f, 4.0f);
    std::uniform_real_distribution<float> noise(-0.08f, 0.08f);
    std::uniform_int_distribution<int> burst_size(1, 8);
    std::uniform_real_distribution<double> gap(0.0, 120.0);
    std::uniform_int_distribution<int> shade(0, 255);
    std::uniform_int_distribution<int> wobble(-4, 4);

    std::vector<SimilarityPhoto> photos;
    photos.reserve(count);
    double time = 1.7e9;
    while (photos.size() < count) {
        std::vector<float> centre(kElements);
        for (float& e : centre) e = base(rng);
        std::vector<std::uint8_t> look(kAppearanceBytes);
        for (auto& b : look) b = static_cast<std::uint8_t>(shade(rng));
        time += gap(rng);
        const int size = burst_size(rng);
        for (int k = 0; k < size && photos.size() < count; ++k) {
            std::vector<float> values = centre;
            // Each shot strays at most 0.08 per element from its burst's centre, so two shots of
            // one burst are at most about 1.81 apart in Euclidean distance (0.16 times the root of
            // 128). Two unrelated centres are typically about 18 apart.
            for (float& e : values) e += noise(rng);
            std::vector<std::uint8_t> appearance = look;
            // Added as int and clamped before narrowing: 255 + 4 stays 255, where a bare cast
            // would wrap to 3 and turn white into near black.
            for (auto& b : appearance) b = static_cast<std::uint8_t>(std::clamp(b + wobble(rng), 0, 255));
            SimilarityPhoto p;
            // The position at the end keeps the ids unique even if the random part repeats.
            p.asset_id = "asset-" + std::to_string(rng() % 1000000000) + "-" + std::to_string(photos.size());
            // The size before the push is this photo's index, so photos 0, 10, 20 and so on stay
            // undated. Shots of a burst are half a second apart, so the eighth comes 3.5 seconds
            // after the first.
            if (photos.size() % 10 != 0) p.capture_time = time + k * 0.5;
            p.feature = {"apple_vision", 1, EvidenceStatus::available, print(values), std::nullopt};
            p.appearance = std::move(appearance);
            photos.push_back(std::move(p));
        }
    }
    // Breaks up the bursts, so the input order says nothing about time or likeness.
    std::shuffle(photos.begin(), photos.end(), rng);
    return photos;
}

void BM_SimilarPhotoGroups(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<SimilarityPhoto> photos = library(count);
    const SimilarityThreshold threshold{"apple_vision", "ported-native-v1-review-only", 5.0, 0.15, 30.0, 1};
    GroupingTrace trace;
    std::size_t groups = 0;
    for (auto _ : state) {
        auto result = similar_photo_groups(photos, threshold, trace);
        groups = result.size();
        benchmark::DoNotOptimize(result);
    }
    // The rate flag multiplies by the iterations and divides by the elapsed time, and the invert
    // flag turns photos per second into seconds per photo: 10,000 photos in half a second give 50
    // microseconds.
    state.counters["per_photo"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["longest_chain"] = static_cast<double>(trace.longest_chain);
    state.counters["pair_tests_per_photo"] = static_cast<double>(trace.pair_tests) / static_cast<double>(count);
    state.counters["groups"] = static_cast<double>(groups);
}

BENCHMARK(BM_SimilarPhotoGroups)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
