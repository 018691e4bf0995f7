// The safety check of every entry of a cleanup plan against the plan's whole
// selection, as the plan preparation runs it: the selection indexed and its
// overlap checked once, then one lookup per entry. 1,000 to 100,000 entries;
// each step of ten should cost about ten times the one before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ov_core/safety.hpp"

namespace {

using namespace ov_core::safety;
using ov_core::models::Action;
using ov_core::models::FileIdentity;
using ov_core::models::Snapshot;
using ov_core::models::Tier;

const std::string kHome = "/Users/u";
const std::string kRoot = kHome + "/Documents";

FileIdentity identity(std::uint64_t inode, std::uint32_t mode) {
    FileIdentity id;
    id.device = 7;
    id.inode = inode;
    id.mode = mode;
    id.links = 1;
    id.modified = 1700000000;
    id.changed = 1700000001;
    return id;
}

// Files ten to a folder under one approved root, shuffled as a user's
// selection would be.
std::vector<std::string> selection(std::size_t n) {
    std::vector<std::string> paths;
    paths.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        paths.push_back(kRoot + "/project" + std::to_string(i / 10) + "/file" + std::to_string(i) + ".bin");
    std::shuffle(paths.begin(), paths.end(), std::mt19937(7));
    return paths;
}

// What every entry's check shares: the selection, the scope, the fresh proof.
CleanupCheck shared_check(std::vector<std::string> paths) {
    CleanupCheck c;
    c.confirmed = true;
    c.home = kHome;
    c.history = kHome + "/Library/Application Support/Orvane/History";
    c.selection = std::move(paths);
    const FileIdentity root = identity(50, 0040755);
    c.scopes = {ApprovedScope{"documents", kRoot, root, ov_core::policy::LocationKind::Personal}};
    const Snapshot snapshot{identity(100, 0100644), "fp", 4096, 1};
    c.finding.tier = Tier::review;
    c.finding.action = Action::trash;
    c.finding.category = "Personal files";
    c.finding.snapshot = snapshot;
    c.fresh.snapshot = snapshot;
    c.fresh.expected_parents = {identity(2, 0040755), root, identity(60, 0040755)};
    c.fresh.parents = c.fresh.expected_parents;
    c.fresh.owner_running = false;
    return c;
}

void BM_CheckEveryEntryOfASelection(benchmark::State& state) {
    CleanupCheck check = shared_check(selection(static_cast<std::size_t>(state.range(0))));
    const std::vector<std::string> entries = check.selection;
    for (auto _ : state) {
        const SelectionIndex index(check.selection);
        for (const std::string& path : entries) {
            check.finding.id = "file";
            check.finding.path = path;
            auto v = validate_cleanup(check, index);
            if (!v) return state.SkipWithError(std::string(text(v.error())).c_str());
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckEveryEntryOfASelection)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The overlap check alone on the same selections.
void BM_SelectionOverlap(benchmark::State& state) {
    const auto paths = selection(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = validate_non_overlapping(paths);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelectionOverlap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
