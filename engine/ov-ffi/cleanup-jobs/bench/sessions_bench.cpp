// Cleanup sessions: the history of 1,000 file cleanups of 1,000 entries each,
// and the recovery view of 1,000 trashed folders of 10 files (10,000 files)
// and of 1,000 to 100,000 trashed one-file folders, against snapshotting
// those Trash trees directly. The recovery holds the engine lock for its
// whole call, so its time is the lock hold.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "ov_store/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace rt = ov_ffi::runtime;

// The engine goes before its folder.
struct Folder {
    test_support::TempDir dir{"ovss"};
    std::string base = dir.path();
    ~Folder() { rt::testing::reset_engine_for_tests(); }
};

const ov_store::Store& engine_store() { return rt::engine_slot().engine->store; }

// A running cleanup job whose entries are stored as planned and then
// settled as trashed, the way confirmed moves leave them.
bool trashed_session(const std::string& job, const std::vector<std::pair<std::string, ov_store::Snapshot>>& items,
                     const std::string& root) {
    const ov_store::Store& store = engine_store();
    if (!store.create_job(job, "cleanup") || !store.transition_job(job, ov_store::JobStatus::Running, false))
        return false;
    std::vector<ov_store::CleanupEntry> entries;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ov_store::CleanupEntry e;
        e.id = job + ":" + std::to_string(i);
        e.job_id = job;
        e.original = root + "/item-" + std::to_string(i);
        e.trash = items[i].first;
        e.expected = items[i].second;
        entries.push_back(std::move(e));
    }
    if (!store.prepare_cleanup(job, entries, true)) return false;
    // one statement settles them all: a transaction per entry would make
    // the setup of a million entries take far longer than the measurement
    return ov_store::testing::exec(store,
                                   "UPDATE cleanup SET data=json_set(data,'$.state','trashed','$.trash_snapshot',"
                                   "json_extract(data,'$.expected')) WHERE job_id='" +
                                       job + "'")
               .has_value() &&
           store.finalize_cleanup_job(job).has_value();  // completed, as after its last confirmed move
}

void BM_HistoryThousandJobsOfThousandEntries(benchmark::State& state) {
    Folder dir;
    rt::testing::reset_engine_for_tests();
    if (!ov_ffi::runtime::testing::install_engine_for_tests(dir.base + "/engine.sqlite")) return state.SkipWithError("initialize failed");
    const ov_store::Snapshot recorded{ov_store::FileIdentity{1, 2, 0100644, 1, 4096, 5, 6}, std::string(64, 'a'), 4096,
                                      1};
    for (int j = 0; j < 1000; ++j) {
        std::vector<std::pair<std::string, ov_store::Snapshot>> items;
        for (int i = 0; i < 1000; ++i)
            items.emplace_back("/home/u/.Trash/orvane-" + std::to_string(j) + "-" + std::to_string(i), recorded);
        if (!trashed_session("cleanup-" + std::to_string(j), items, "/data/" + std::to_string(j)))
            return state.SkipWithError("session setup failed");
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto history = rt::history_json();
        if (!history) return state.SkipWithError(history.error().c_str());
        bytes = history->size();
        benchmark::DoNotOptimize(history);
    }
    state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_HistoryThousandJobsOfThousandEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

// `count` folders of `files` files in the home's Trash, each a trashed entry.
struct TrashTrees {
    Folder dir;
    std::vector<std::string> trees;
    bool ok = false;

    TrashTrees(int count, int files) {
        const std::string trash = dir.base + "/home/.Trash", root = dir.base + "/V";
        std::filesystem::create_directories(trash);
        std::filesystem::create_directories(root);
        rt::testing::reset_engine_for_tests();
        if (!ov_ffi::runtime::testing::install_engine_for_tests(dir.base + "/history/engine.sqlite")) return;
        std::vector<std::pair<std::string, ov_store::Snapshot>> items;
        for (int t = 0; t < count; ++t) {
            const std::string tree = trash + "/orvane-" + std::to_string(t);
            std::filesystem::create_directory(tree);
            for (int f = 0; f < files; ++f) std::ofstream(tree + "/f" + std::to_string(f)) << "file " << f;
            auto snapshot = ov_scan::snapshot_recovery_path(tree, ov_scan::Cancellation{});
            if (!snapshot) return;
            items.emplace_back(tree, ov_ffi::cleanup::store_snapshot(*snapshot));
            trees.push_back(tree);
        }
        ok = trashed_session("cleanup-trees", items, root);
    }
};

// One set of trees at a time: the engine is one per process.
TrashTrees& trash_trees(const benchmark::State& state) {
    static std::unique_ptr<TrashTrees> trees;  // its folder goes when the program ends
    static std::pair<std::int64_t, std::int64_t> made{-1, -1};
    const std::pair<std::int64_t, std::int64_t> wanted{state.range(0), state.range(1)};
    if (made != wanted) {
        trees.reset();
        trees = std::make_unique<TrashTrees>(static_cast<int>(wanted.first), static_cast<int>(wanted.second));
        made = wanted;
    }
    return *trees;
}

void BM_RecoveryTrashedTrees(benchmark::State& state) {
    TrashTrees& t = trash_trees(state);
    if (!t.ok) return state.SkipWithError("trash setup failed");
    for (auto _ : state) {
        auto view = rt::recovery_json("cleanup-trees");
        if (!view) return state.SkipWithError(view.error().c_str());
        benchmark::DoNotOptimize(view);
    }
}

void BM_SnapshotTrashedTreesDirectly(benchmark::State& state) {
    TrashTrees& t = trash_trees(state);
    if (!t.ok) return state.SkipWithError("trash setup failed");
    for (auto _ : state) {
        for (const std::string& tree : t.trees) {
            auto snapshot = ov_scan::snapshot_recovery_path(tree, ov_scan::Cancellation{});
            benchmark::DoNotOptimize(snapshot);
        }
    }
}

// Each size recovered and then snapshotted directly, on the same trees.
#define OV_TREES(trees, files)                 \
    BENCHMARK(BM_RecoveryTrashedTrees)         \
        ->ArgNames({"trees", "files"})         \
        ->Args({trees, files})                 \
        ->Unit(benchmark::kMillisecond);       \
    BENCHMARK(BM_SnapshotTrashedTreesDirectly) \
        ->ArgNames({"trees", "files"})         \
        ->Args({trees, files})                 \
        ->Unit(benchmark::kMillisecond)
OV_TREES(1'000, 10);
OV_TREES(1'000, 1);
OV_TREES(10'000, 1);
OV_TREES(100'000, 1)->Iterations(2);
#undef OV_TREES

}  // namespace
