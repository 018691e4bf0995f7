// Photo distances as the end-of-job grouping calls them (up to 128 times per
// photo), beside one plain pass over the same bytes as the reference for
// ratios. Heap allocations are counted through a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "ov_core/photo_distance.hpp"

namespace {
// Shared by the replaced operator new and measure(). Relaxed order is enough because only the
// count matters and no other data is published through it.
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global operator for the whole program, so allocations inside the libraries it calls
// are counted as well, not just those written in this benchmark.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for running out of memory; asking for at
    // least one byte avoids that.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory comes from malloc above, so each delete form, sized or not, has to hand it back with
// free. Replacing new without these would pair malloc with a foreign deallocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ov_core::photo;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Builds an available print of count normally distributed floats, four bytes each. The same seed
// gives the same values, so the benchmarks using seeds 3 and 4 at one size work on identical
// bytes.
VisionEvidence<FeaturePrint> print_envelope(std::size_t count, std::uint32_t revision, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    FeaturePrint p{std::vector<std::uint8_t>(count * 4), FeatureElementType::float32, count, revision};
    for (std::size_t i = 0; i < count; ++i) {
        const float v = normal(rng);
        // Copies the float's bytes in the machine's own order; memcpy avoids accessing the byte
        // buffer through a float pointer.
        std::memcpy(p.bytes.data() + i * 4, &v, 4);
    }
    return {"apple_vision", 1, EvidenceStatus::available, std::move(p), std::nullopt};
}

// Runs `call` under the benchmark loop and reports heap allocations per call.
template <class F>
void measure(benchmark::State& state, F&& call) {
    // Read just outside the loop, so the inputs that callers build beforehand are not counted.
    // 2,000 more allocations over 1,000 iterations are reported as 2 per call.
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) call();
    const std::uint64_t after = g_allocations.load(std::memory_order_relaxed);
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}

// The reference: every byte of both inputs read once, eight at a time, and
// summed; no decoding, no checks.
std::uint64_t plain_pass(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::uint64_t sum = 0;
    for (const auto* v : {&a, &b}) {
        std::size_t i = 0;
        // Eight bytes at a time through memcpy, which needs no alignment. The sum may wrap, which
        // is well defined for unsigned numbers. 768 floats are 3,072 bytes or 384 whole words, so
        // the byte loop below has nothing left to do.
        for (; i + 8 <= v->size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, v->data() + i, 8);
            sum += w;
        }
        for (; i < v->size(); ++i) sum += (*v)[i];
    }
    return sum;
}

void BM_appearance_distance(benchmark::State& state) {
    const auto a = random_bytes(kAppearanceBytes, 1), b = random_bytes(kAppearanceBytes, 2);
    measure(state, [&] {
        // Passing the pointer out on each round keeps the compiler from treating the inputs as
        // unchanged and computing the distance once ahead of the loop.
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(appearance_distance(a, b));
    });
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kAppearanceBytes));
}
BENCHMARK(BM_appearance_distance);

// Same sizes and seeds as the distance benchmark above, and the same byte count per call, so the
// two throughputs can be divided directly.
void BM_appearance_plain_pass(benchmark::State& state) {
    const auto a = random_bytes(kAppearanceBytes, 1), b = random_bytes(kAppearanceBytes, 2);
    measure(state, [&] {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(plain_pass(a, b));
    });
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kAppearanceBytes));
}
BENCHMARK(BM_appearance_plain_pass);

// Arguments: element count, print revision (768 x float32 is revision 2,
// 2048 x float32 revision 1).
void BM_evidence_feature_distance(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto rev = static_cast<std::uint32_t>(state.range(1));
    const auto a = print_envelope(n, rev, 3), b = print_envelope(n, rev, 4);
    measure(state, [&] {
        benchmark::DoNotOptimize(a.value->bytes.data());
        benchmark::DoNotOptimize(evidence_feature_distance(a, b));
    });
    // Two prints of n four-byte floats: 6,144 bytes per call for 768 elements, 16,384 for 2,048.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * n * 4));
}
BENCHMARK(BM_evidence_feature_distance)->Args({768, 2})->Args({2048, 1});

void BM_feature_plain_pass(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The revision is fixed at 1 for both sizes because plain_pass reads only the raw bytes.
    const auto a = print_envelope(n, 1, 3), b = print_envelope(n, 1, 4);
    measure(state, [&] {
        benchmark::DoNotOptimize(a.value->bytes.data());
        benchmark::DoNotOptimize(plain_pass(a.value->bytes, b.value->bytes));
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * n * 4));
}
BENCHMARK(BM_feature_plain_pass)->Arg(768)->Arg(2048);

// The definition taken literally: both element lists, then the sum.
void BM_feature_distance_via_element_lists(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto a = print_envelope(n, 1, 3), b = print_envelope(n, 1, 4);
    measure(state, [&] {
        // The lists are built inside the measured call, so any heap memory they take shows up in
        // allocs_per_call. The loop adds squared differences only and takes no square root.
        const auto ea = a.value->elements(), eb = b.value->elements();
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += ((*ea)[i] - (*eb)[i]) * ((*ea)[i] - (*eb)[i]);
        benchmark::DoNotOptimize(sum);
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * n * 4));
}
BENCHMARK(BM_feature_distance_via_element_lists)->Arg(768)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
