// isProtected over a million mixed paths: time per call and heap
// allocations per call (global operator new is counted here).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <ov_native/engine.hpp>

namespace {
// Atomic because operator new may be called from any thread. It is initialised at compile time, so
// allocations made before main, during static initialisation, find it ready.
std::atomic<std::uint64_t> g_allocations{0};
}

// These replace the global pair, so malloc and free do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // Only the total matters and no other data is published through the counter, so relaxed order
    // is enough.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwarding to the plain form counts an array allocation exactly once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// All forms of delete end in free, the match of malloc above. Releases are not counted, and the
// sized forms have no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The fixed seed gives both benchmarks the same list and makes runs of one build comparable. Ten
// prefixes and ten names allow 100 different paths, so a million entries repeat them in random
// order.
std::vector<std::string> mixed_paths(std::size_t count) {
    const char* prefixes[] = {"/Users/u/Documents/projects/app/src",
                              "/Users/u/Library/Caches/com.example.app/data",
                              "/Users/u/code/service/node_modules/lodash/fp",
                              "/Users/u/Library/Application Support/Code/User/workspaceStorage",
                              "/Users/u/Pictures/Photos Library.photoslibrary/originals/A",
                              "/Users/u/proj/.git/objects/ab",
                              "/Users/u/Applications/Tool.app/Contents/Resources",
                              "/Users/u/proj/build/Runner.app/Frameworks",
                              "/Users/u/Library/CloudStorage/Drive-u/shared",
                              "/Users/u/Downloads/./archive/../installers"};
    const char* names[] = {"main.cpp",         "index.js", "photo.JPG",     "data.sqlite", "Info.plist",
                           "report.final.pdf", ".hidden",  "Lib.framework", "README",      "x.APP"};
    std::mt19937 random(7);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(std::string(prefixes[random() % std::size(prefixes)]) + "/" + names[random() % std::size(names)]);
    return out;
}

void BM_IsProtected(benchmark::State& state) {
    ov_native::OVMacEngine engine("/Users/u");
    // Paths with the Runner.app prefix lie under the first root; none of the generated ones lies
    // under the second, which therefore costs a comparison without a match.
    engine.scan_state.generated_roots = {"/Users/u/proj/build", "/Users/u/code/service/build"};
    const auto paths = mixed_paths(1'000'000);
    std::uint64_t calls = 0;
    std::uint64_t protected_count = 0;
    // Read after the engine and the paths are built, so their many allocations stay out of the
    // count.
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        for (const auto& path : paths) protected_count += engine.is_protected(path, false, false);
        calls += paths.size();
    }
    // Taken before the counters below are filled in, since storing them may allocate too.
    const std::uint64_t allocations = g_allocations.load() - before;
    benchmark::DoNotOptimize(protected_count);
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    // The inverted rate is time per call in seconds: a million calls in 0.25 s give 0.00000025,
    // which is 250 ns.
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
    state.counters["protected_share"] = static_cast<double>(protected_count) / static_cast<double>(calls);
}
BENCHMARK(BM_IsProtected)->Unit(benchmark::kMillisecond);

// Reference: one pass over the same texts, splitting at "/" only; what is
// left of the time above is the rules themselves.
void BM_SplitReference(benchmark::State& state) {
    // Count and seed match those of BM_IsProtected, so both pass over identical texts and the two
    // times per call can be subtracted.
    const auto paths = mixed_paths(1'000'000);
    std::uint64_t calls = 0;
    std::uint64_t slashes = 0;
    for (auto _ : state) {
        for (const auto& path : paths)
            for (char c : path) slashes += c == '/';
        calls += paths.size();
    }
    // Without a use of the sum the compiler could drop the whole loop and the reference would
    // measure nothing.
    benchmark::DoNotOptimize(slashes);
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
