// Selection overlap check on large selections. The plain pairwise definition
// runs beside it on smaller lists as the reference for ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"
#include "ov_core/safety.hpp"

namespace {

using ov_base::paths::under_or_at;

// Files spread over project folders, shuffled as a user's selection would be.
std::vector<std::string> selection(std::size_t n) {
    std::vector<std::string> paths;
    paths.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Gives 500 projects with up to 10 folders each; file 1234 lands in project234/build/dir2.
        // The running number keeps file names distinct, so no path equals or contains another and
        // the list has no overlap.
        paths.push_back("/Users/u/Documents/project" + std::to_string(i % 500) + "/build/dir" +
                        std::to_string((i / 500) % 10) + "/file" + std::to_string(i) + ".bin");
    }
    // The fixed seed gives each run the same order, so timings can be compared.
    std::shuffle(paths.begin(), paths.end(), std::mt19937(7));
    return paths;
}

// The list has no overlap, so finding one early cannot shorten the run.
void BM_validate_non_overlapping(benchmark::State& state) {
    const auto paths = selection(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = ov_core::safety::validate_non_overlapping(paths);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_validate_non_overlapping)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The last path contains the first: found only after everything was compared.
void BM_validate_non_overlapping_late_overlap(benchmark::State& state) {
    auto paths = selection(static_cast<std::size_t>(state.range(0)));
    // Cuts the first path at its last slash, which leaves its parent folder. At 50,000 paths that
    // folder holds ten of the selected files.
    paths.push_back(paths.front().substr(0, paths.front().rfind('/')));
    for (auto _ : state) {
        auto v = ov_core::safety::validate_non_overlapping(paths);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_validate_non_overlapping_late_overlap)->Arg(50000)->Unit(benchmark::kMillisecond);

// Without an overlap the work grows with the square of the size: 5,000 paths make 12,497,500
// pairs, while 50,000 would make about 1.25 billion.
void BM_pairwise_reference(benchmark::State& state) {
    const auto paths = selection(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        bool overlap = false;
        for (std::size_t i = 0; i < paths.size() && !overlap; ++i) {
            // A path that fails the check ends the search with overlap still false.
            if (!ov_core::policy::valid_absolute_path(paths[i])) break;
            for (std::size_t j = i + 1; j < paths.size(); ++j) {
                // Tested both ways round, since the shuffled order does not tell which of the two
                // could be the containing folder.
                if (under_or_at(paths[i], paths[j]) || under_or_at(paths[j], paths[i])) {
                    overlap = true;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(overlap);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_pairwise_reference)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
