// Cleanup plans: 1,000 to 100,000 small files, and 20,000 folders, through
// the whole preparation (the time the call holds the engine lock) against
// snapshotting them directly; and a 1 GiB duplicate group of three copies with
// two selected, against hashing the copies once with the scanner.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/owners.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/hash.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace rt = ov_ffi::runtime;

// value() throws if the path cannot be read, which ends the setup instead of recording a wrong
// identity.
json identity_of(const std::string& path) { return ov_json::to_value(ov_scan::read_identity(path).value()).value(); }

// The finding the scan records for a file.
json finding(const std::string& path) {
    // Walks upwards from the nearest folder until there is no parent left. For base/V/d0/f3 the
    // list starts with d0, then V, then base, each with its identity at this moment.
    json parents = json::array();
    for (auto p = ov_base::paths::lexical_parent(path); p; p = ov_base::paths::lexical_parent(*p))
        parents.push_back(json{{"path", std::string(*p)}, {"identity", identity_of(std::string(*p))}});
    // Taken from the file on disk, so the file must be complete before its finding is built.
    const auto snapshot = ov_scan::snapshot_path(path, ov_scan::Cancellation{}).value();
    return json{{"id", ov_ffi::worker_events::path_id(path)},
                {"path", path},
                {"title", "t"},
                {"category", "Personal files"},
                {"reason", "r"},
                {"tier", "review"},
                {"action", "trash"},
                {"bytes", snapshot.bytes},
                {"bytesKnown", true},
                {"identity", identity_of(path)},
                {"snapshot", ov_json::to_value(snapshot).value()},
                {"parents", parents}};
}

// A temporary folder tree with the scanned root, the home folder and the history folder side by
// side, so neither home nor history lies inside the scanned root.
struct Volume {
    test_support::TempDir dir{"ovpb"};
    std::string base, root, home, history;
    Volume() {
        base = dir.path();
        root = base + "/V";
        home = base + "/home";
        history = base + "/history";
        // Creates the home folder on the way.
        std::filesystem::create_directories(home + "/.Trash");
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(history);
    }
};

// A completed scan of `count` small files (or folders holding one each), ten
// to a parent folder, recorded in an engine of its own.
struct Selection {
    Volume v;
    std::vector<std::string> paths;
    std::string ids;  // the selection as the bridge sends it

    Selection(int count, bool folders) {
        const std::string &root = v.root, &home = v.home, &history = v.history;
        rt::testing::reset_engine_for_tests();
        if (!ov_ffi::runtime::testing::install_engine_for_tests(history + "/engine.sqlite")) throw std::runtime_error("initialize failed");
        json selected = json::array();
        std::vector<ov_store::FindingWrite> writes;
        for (int i = 0; i < count; ++i) {
            // Integer division groups the entries: 0 to 9 go into d0, 10 to 19 into d1, so 1,000
            // entries make 100 parent folders.
            const std::string folder = root + "/d" + std::to_string(i / 10);
            std::filesystem::create_directories(folder);
            std::string path = folder + "/f" + std::to_string(i);
            std::string file = path;
            // For folders the selected path is the directory itself, and the small file goes
            // inside it.
            if (folders) {
                std::filesystem::create_directories(path);
                file = path + "/inner";
            }
            // O_EXCL makes the open fail if the file already exists, so two entries can never
            // share one file.
            const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, "small file", 10) != 10) throw std::runtime_error("cannot write a file");
            ::close(fd);
            json f = finding(path);
            // The id is copied before the finding is moved into the batch on the next line.
            selected.push_back(f["id"]);
            writes.emplace_back(f["id"], std::move(f));
            paths.push_back(std::move(path));
        }
        // Held until the constructor returns, then released so that the preparation can take the
        // engine itself.
        auto lock = rt::take_engine().value();
        const ov_store::Store& store = lock->store;
        (void)store.create_job("scan", "filesystem");
        (void)store.transition_job("scan", ov_store::JobStatus::Running, false);
        (void)store.record_batch("scan", {{"type", "batch"}}, writes, std::nullopt);
        (void)store.transition_job("scan", ov_store::JobStatus::Completed, false);
        rt::ScanContext context;
        context.roots = {root};
        context.home = home;
        context.history = history;
        // The stored job alone is not all that is set up: the engine also gets the scan's roots,
        // home and history in memory, under the same id as the job.
        lock->scan_jobs.scans.emplace("scan", std::move(context));
        ids = selected.dump();
    }
    // The destructor body runs before the members are destroyed, so the engine is reset while the
    // folder holding its database still exists.
    ~Selection() { rt::testing::reset_engine_for_tests(); }
};

// `range(0)` entries, or none with the benchmark skipped.
std::unique_ptr<Selection> selection_of(benchmark::State& state, bool folders) {
    // Setup reports trouble by throwing; here it becomes a skipped benchmark, and the null result
    // tells the caller to return at once.
    try {
        return std::make_unique<Selection>(static_cast<int>(state.range(0)), folders);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// The whole preparation of `range(0)` selected files (or folders): the time
// the call holds the engine lock.
void prepare(benchmark::State& state, bool folders) {
    const auto s = selection_of(state, folders);
    if (!s) return;
    for (auto _ : state) {
        // The owner list is submitted again before each pass with the clock stopped, so only the
        // preparation is measured.
        state.PauseTiming();
        (void)rt::submit_running_owners(json::array({"Finder"}));
        state.ResumeTiming();
        auto plan = rt::prepare_cleanup_json("scan", s->ids, true);
        // After a skip the function has to return, because the loop must not go on.
        if (!plan) return state.SkipWithError(plan.error().c_str());
        benchmark::DoNotOptimize(plan);
    }
}

// The reference: snapshotting each selected tree once, as the preparation must.
void snapshot_directly(benchmark::State& state, bool folders) {
    // Uses the same kind of selection as the preparation, but only its paths; the loop works
    // without the engine and its lock.
    const auto s = selection_of(state, folders);
    if (!s) return;
    for (auto _ : state) {
        for (const std::string& path : s->paths) {
            auto snapshot = ov_scan::snapshot_path(path, ov_scan::Cancellation{});
            if (!snapshot) return state.SkipWithError("snapshot failed");
            benchmark::DoNotOptimize(snapshot);
        }
    }
}

void BM_PrepareSmallFiles(benchmark::State& state) { prepare(state, false); }
void BM_PrepareFolders(benchmark::State& state) { prepare(state, true); }
void BM_SnapshotSmallFiles(benchmark::State& state) { snapshot_directly(state, false); }
void BM_SnapshotFolders(benchmark::State& state) { snapshot_directly(state, true); }
// With a fixed count of one the library does not call the function again to find a suitable number
// of iterations, which would build the whole selection anew each time.
BENCHMARK(BM_PrepareSmallFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SnapshotSmallFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PrepareFolders)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SnapshotFolders)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

void write_file(const std::string& path, std::size_t bytes, char fill) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // Files are written from a buffer of at most 1 MiB, so 1 GiB takes 1,024 full writes and never
    // sits in memory as a whole.
    const std::string chunk(std::min<std::size_t>(bytes, 1 << 20), fill);
    for (std::size_t done = 0; done < bytes;) {
        // A write may take fewer bytes than asked; the loop advances by what was taken, and the
        // last request is cut to what remains.
        const auto n = ::write(fd, chunk.data(), std::min(chunk.size(), bytes - done));
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Three copies of 1 GiB, written once for both benchmarks below.
struct Group {
    Volume v;
    std::vector<std::string> paths;
    // Declared after the volume, so it is destroyed first and the database closes before its
    // folder goes.
    std::unique_ptr<ov_store::Store> store;
    Group() {
        constexpr std::size_t kBytes = std::size_t{1} << 30;
        // Opens a store of its own without the engine, since the group benchmark passes the store
        // straight to the planner.
        store = std::make_unique<ov_store::Store>(ov_store::Store::open(v.history + "/engine.sqlite").value());
        (void)store->create_job("scan", "filesystem");
        (void)store->transition_job("scan", ov_store::JobStatus::Running, false);
        std::vector<ov_store::FindingWrite> writes;
        std::vector<ov_scan::ScanFile> members;
        for (const char* folder : {"a", "b", "c"}) {
            std::filesystem::create_directories(v.root + "/" + folder);
            paths.push_back(v.root + "/" + folder + "/copy");
            // The same fill byte and size make the three files identical, which is what makes them
            // a duplicate group.
            write_file(paths.back(), kBytes, 'x');
            members.push_back({paths.back(), ov_scan::read_identity(paths.back()).value()});
        }
        // The digest comes from the scanner's own check of the group, not from a made-up value, so
        // it matches the contents on disk.
        const std::string digest = ov_scan::revalidate_duplicate_group(members, paths[0], {}).value();
        for (const auto& p : paths) {
            json f = finding(p);
            // Ties the finding to the group record written below, whose id is the word duplicate,
            // a hyphen and this same digest.
            f["duplicateGroup"] = digest;
            writes.emplace_back(f["id"], f);
        }
        writes.emplace_back("duplicate-" + digest,
                            json{{"id", "duplicate-" + digest}, {"members", ov_json::to_value(members).value()}});
        (void)store->record_batch("scan", {{"type", "batch"}}, writes, std::nullopt);
        (void)store->transition_job("scan", ov_store::JobStatus::Completed, false);
    }
};

// Built when the first benchmark asks for it and kept until the process ends, so the 3 GiB are
// written once and outside the timed loops.
Group& group() {
    static Group g;
    return g;
}

void BM_GroupPlanTwoOfThree(benchmark::State& state) {
    Group& g = group();
    const std::vector<std::string> roots{g.v.root};
    const std::optional<std::string> home = g.v.home, history = g.v.history;
    const std::set<std::string> owners{"Finder"};
    // Two copies are selected and the third is not, so one copy of the group would remain.
    const std::vector<std::string> ids{ov_ffi::worker_events::path_id(g.paths[0]),
                                       ov_ffi::worker_events::path_id(g.paths[1])};
    for (auto _ : state) {
        auto plan = ov_ffi::cleanup::prepare_file_cleanup(*g.store, "scan", ids, true,
                                                          ov_ffi::cleanup::PlanScope{roots, home, history, owners});
        if (!plan) return state.SkipWithError(plan.error().c_str());
        benchmark::DoNotOptimize(plan);
    }
    // Counts all three copies although two are selected, the same amount as the reference below,
    // so the two throughput figures can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * (std::int64_t{1} << 30));
}
BENCHMARK(BM_GroupPlanTwoOfThree)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: each copy hashed once in full by the scanner's own hashing.
void BM_ScannerHashesTheThreeCopies(benchmark::State& state) {
    Group& g = group();
    std::vector<ov_scan::Candidate> candidates;
    for (const auto& p : g.paths) {
        const std::string parent(*ov_base::paths::lexical_parent(p));
        // Each candidate is named relative to its opened parent folder, so the anchor carries the
        // folder's path, device and descriptor.
        auto opened = ov_scan::open_absolute_with_parents(parent).value();
        auto anchor = std::make_shared<ov_scan::Anchor>();
        anchor->path = parent;
        anchor->device = ov_scan::read_identity(parent).value().device;
        // The descriptor moves into the anchor, which the candidate shares and so keeps open for
        // all iterations.
        anchor->descriptor = std::move(opened.descriptor);
        candidates.push_back({"copy", p, ov_scan::read_identity(p).value(), anchor});
    }
    // Argument 0 hashes the copies one after another, 1 hands all three to the parallel hasher.
    const bool parallel = state.range(0) != 0;
    ov_scan::ScanRequest request;
    // One worker for each copy; only the parallel run uses the request.
    request.hash_concurrency = 3;
    for (auto _ : state) {
        // New counters for each pass, so nothing adds up across iterations.
        ov_scan::HashCounters counters;
        if (parallel) {
            auto r = ov_scan::parallel_hash(candidates, ov_scan::HashMode::Full, request, {}, counters, {});
            benchmark::DoNotOptimize(r);
        } else {
            for (const auto& c : candidates) {
                auto r = ov_scan::hash_candidate(c, ov_scan::HashMode::Full, {}, counters);
                if (!r) return state.SkipWithError(r.error().text().c_str());
                benchmark::DoNotOptimize(r);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * (std::int64_t{1} << 30));
}
BENCHMARK(BM_ScannerHashesTheThreeCopies)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"parallel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
