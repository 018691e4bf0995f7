// The digest-cache export walk, the start-up cost of a long cleanup history
// and the phase reports of one large cleanup.
// Figures are meant to be read as ratios against the reference runs beside them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "ov_store/cache_keys.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "store_impl.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_store;

// The partial version is the full string with a suffix added, so the two stay distinct, and one
// file identity can hold a partial and a full record side by side under separate keys.
constexpr std::string_view kFull = "blake3-full-v1:partial-first-last-65536-v1";
const std::string kPartial = std::string(kFull) + ":sample-only";

using test_support::TempDir;

// The folder is created on first use and then kept until the program exits, so file paths handed
// out earlier stay usable across benchmarks.
TempDir& temp() {
    static TempDir dir;
    return dir;
}

// Unwraps a result or turns its error into an exception. Nothing in the benchmarks catches it, so
// a failed store call ends the run instead of yielding a figure. The value is moved out of the
// parameter, which also suits types that can't be copied.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}
// Being a plain function, this overload wins over the template for results without a value, where
// there would be nothing to dereference.
void must(Result<void> r) {
    if (!r) throw std::runtime_error(r.error().display());
}

Store open_store(const std::string& path) { return must(Store::open(path)); }

// The message belongs to the connection and is replaced by later calls on it, so it is read right
// where the failure is seen.
void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// Only inode and size vary: inode 10 gives size 1,000,010. Equal inodes therefore give equal
// identities, and different inodes give different ones.
FileIdentity identity(std::uint64_t inode) {
    return FileIdentity{.device = 16777220,
                        .inode = inode,
                        .mode = 0100644,
                        .links = 1,
                        .size = 1'000'000 + inode,
                        .modified_ns = 1'700'000'000'123'456'789,
                        .changed_ns = 1'700'000'000'987'654'321};
}

// ---- visit_digest_pairs ----------------------------------------------------

constexpr std::uint32_t kPairs = 200'000;

// Built on the first call and shared by both digest benchmarks, so they read identical records.
// Both fetch it ahead of their timed loop, which keeps the filling out of the figures. The single
// transaction covers 300,000 writes: 200,000 partial records and 100,000 full ones.
const Store& digest_store() {
    static std::unique_ptr<Store> store = [] {
        auto s = std::make_unique<Store>(must(Store::open_in_memory()));
        exec(StoreAccess::db(*s), "BEGIN");
        const std::string digest(64, 'a');
        for (std::uint64_t i = 0; i < kPairs; ++i) {
            must(s->put_digest(DigestKey{identity(i), kPartial}, digest));
            // every other file has its full digest too
            if (i % 2 == 0) must(s->put_digest(DigestKey{identity(i), std::string(kFull)}, digest));
        }
        exec(StoreAccess::db(*s), "COMMIT");
        return s;
    }();
    return *store;
}

void BM_VisitDigestPairs(benchmark::State& state) {
    const Store& s = digest_store();
    for (auto _ : state) {
        std::uint64_t seen = 0, full = 0;
        // The limit equals the number of partial records, so one call walks them all. The third
        // argument is an optional that is set when the file has a full digest as well, and adding
        // has_value() counts those.
        must(s.visit_digest_pairs(kPartial, kFull, kPairs, [&](const DigestKey&, std::string_view, auto f) {
            ++seen;
            full += f.has_value();
        }));
        // Full digests went to the even inodes 0 to 199,998, which is exactly half of kPairs. Any
        // other count means the walk dropped or mismatched a record, and its time would mean
        // nothing.
        if (seen != kPairs || full != kPairs / 2) throw std::runtime_error("unexpected pair count");
        benchmark::DoNotOptimize(full);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_VisitDigestPairs)->Unit(benchmark::kMillisecond);

// Reference: the same records listed without the join.
void BM_DigestEntriesReference(benchmark::State& state) {
    const Store& s = digest_store();
    for (auto _ : state) {
        // Here the whole list is built and freed inside the timed loop, whereas the walk above
        // hands out one pair at a time. Both report kPairs items per iteration, so their item
        // rates compare directly.
        auto list = must(s.digest_entries(kPartial, kPairs));
        if (list.size() != kPairs) throw std::runtime_error("unexpected entry count");
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_DigestEntriesReference)->Unit(benchmark::kMillisecond);

// ---- opening a store with a cleanup history ---------------------------------

constexpr int kEntriesPerJob = 10;

// A database of `jobs` paused cleanup jobs, ten entries each. With `resolved`
// false every job still waits on an entry, so each open reads every entry;
// with it true the jobs are finished and recovery reads their records only.
const std::string& history_file(std::int64_t jobs, bool resolved) {
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count, so finished files are remembered by their arguments. References into a
    // std::map survive later insertions, which makes it sound to return one.
    static std::map<std::pair<std::int64_t, bool>, std::string> files;
    // A new key gets an empty string here, and an empty path is the sign that the file still has
    // to be built. For 1,000 unresolved jobs the name becomes history-1000-open.sqlite.
    auto& path = files[{jobs, resolved}];
    if (!path.empty()) return path;
    path = temp().file("history-" + std::to_string(jobs) + (resolved ? "-done" : "-open") + ".sqlite");
    // Opening the store comes first because the raw inserts below need its tables. The rows then
    // go in through SQL directly, bypassing the store's own job and cleanup calls.
    Store s = open_store(path);
    sqlite3* db = StoreAccess::db(s);
    exec(db, "BEGIN");
    sqlite3_stmt* job_st = nullptr;
    sqlite3_stmt* entry_st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO jobs(id,data) VALUES (?1,?2)", -1, &job_st, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO cleanup(id,job_id,data) VALUES (?1,?2,?3)", -1, &entry_st, nullptr);
    // An insert returns no rows, so anything but SQLITE_DONE is a failure. The reset lets the
    // statement be bound and run again; old bindings survive a reset, but the callers bind every
    // parameter anew.
    const auto run = [&](sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(st);
    };
    for (std::int64_t j = 0; j < jobs; ++j) {
        const std::string id = "cleanup-" + std::to_string(j);
        Job job{id, "cleanup", resolved ? JobStatus::Completed : JobStatus::Paused, 1'700'000'000'000,
                1'700'000'000'000};
        const std::string job_text = *ov_json::write(job);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding doesn't
        // depend on how long these loop-local strings live.
        sqlite3_bind_text(job_st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job_st, 2, job_text.c_str(), -1, SQLITE_TRANSIENT);
        run(job_st);
        for (int k = 0; k < kEntriesPerJob; ++k) {
            // Numbers run on across jobs, so entry 4 of job 3 gets 34 and no two entries in a file
            // share a number or a path.
            const std::uint64_t inode = static_cast<std::uint64_t>(j * kEntriesPerJob + k);
            CleanupEntry e;
            e.id = id + ":finding-" + std::to_string(k);
            e.job_id = id;
            e.original = "/Users/someone/Library/Caches/com.example.app" + std::to_string(inode);
            e.trash = "/Users/someone/.Trash/com.example.app" + std::to_string(inode);
            e.expected = Snapshot{identity(inode), "fingerprint-" + std::to_string(inode), 4096 * inode, 1};
            // In an unresolved history just the first entry of a job is pending and the other nine
            // are trashed. With 1,000 jobs that leaves 1,000 pending entries among 10,000, enough
            // to keep all the jobs open.
            e.state = (resolved || k > 0) ? CleanupState::Trashed : CleanupState::PendingTrash;
            // A trashed entry also records what lies in the trash, here the same snapshot that was
            // expected at the original place. A pending entry leaves the field unset.
            if (e.state == CleanupState::Trashed) e.trash_snapshot = e.expected;
            // Listed from the nearest folder outwards. The entries all share these three folders
            // and their identities.
            e.parents = {ParentIdentity{"/Users/someone/Library/Caches", identity(1)},
                         ParentIdentity{"/Users/someone/Library", identity(2)},
                         ParentIdentity{"/Users/someone", identity(3)}};
            e.source_finding_id = "finding-" + std::to_string(k);
            e.trash_parent = ParentIdentity{"/Users/someone/.Trash", identity(4)};
            const std::string text = *e.serialize();
            sqlite3_bind_text(entry_st, 1, e.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(entry_st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(entry_st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            run(entry_st);
        }
    }
    // The statements are finalized while the store still holds the connection they were prepared
    // on; s closes when the function returns, before any timed open.
    sqlite3_finalize(job_st);
    sqlite3_finalize(entry_st);
    exec(db, "COMMIT");
    return path;
}

void BM_OpenWithCleanupHistory(benchmark::State& state) {
    const std::int64_t jobs = state.range(0);
    const bool resolved = state.range(1) != 0;
    const std::string& path = history_file(jobs, resolved);
    for (auto _ : state) {
        // The store is also destroyed inside the loop, so the figure covers opening and closing.
        // All iterations use the same file, so anything an open writes is there for the next one.
        Store s = open_store(path);
        benchmark::DoNotOptimize(&s);
    }
    state.counters["jobs"] = static_cast<double>(jobs);
    state.counters["entries"] = static_cast<double>(jobs * kEntriesPerJob);
}
BENCHMARK(BM_OpenWithCleanupHistory)
    ->ArgsProduct({{1'000, 10'000}, {0, 1}})
    ->ArgNames({"jobs", "resolved"})
    ->Unit(benchmark::kMillisecond);

// Reference: opening a store without history.
void BM_OpenEmptyReference(benchmark::State& state) {
    // The untimed open creates the file and its tables. The timed ones then find an existing
    // database, as they do in the history benchmark.
    const std::string path = temp().file("empty.sqlite");
    { Store s = open_store(path); }
    for (auto _ : state) {
        Store s = open_store(path);
        benchmark::DoNotOptimize(&s);
    }
}
BENCHMARK(BM_OpenEmptyReference)->Unit(benchmark::kMillisecond);

// ---- the phase reports of one cleanup ---------------------------------------

constexpr int kReported = 200;

// A running cleanup of `range(0)` planned entries whose moves all happened:
// all but the last 200 are settled beforehand; each of those 200 then gets
// its didMove reconciliation, the last one finishing the job. Every call is a
// transaction of its own on a file with the store's own settings.
void BM_PlanPhaseReports(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    double slowest_ms = 0, total_ms = 0, last_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = temp().file("phases-" + std::to_string(count) + ".sqlite");
        // The name depends on the count alone, so a file left by an earlier call is removed first;
        // a missing file is no error here.
        std::filesystem::remove(path);
        Store s = open_store(path);
        must(s.create_job("cleanup-1", "cleanup"));
        must(s.transition_job("cleanup-1", JobStatus::Running, false));
        std::vector<CleanupEntry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            // Starting at 10 keeps the entries clear of inodes 2 and 4, which stand for the
            // Downloads and trash folders below.
            const auto inode = static_cast<std::uint64_t>(i + 10);
            CleanupEntry e;
            e.id = "cleanup-1:finding-" + std::to_string(i);
            e.job_id = "cleanup-1";
            e.original = "/Users/someone/Downloads/d" + std::to_string(i / 100) + "/file-" + std::to_string(i);
            e.trash = "/Users/someone/.Trash/orvane-" + std::to_string(i) + "-file";
            e.expected = Snapshot{identity(inode), "fingerprint-" + std::to_string(inode), 4096, 1};
            e.parents = {ParentIdentity{"/Users/someone/Downloads", identity(2)}};
            e.trash_parent = ParentIdentity{"/Users/someone/.Trash", identity(4)};
            entries.push_back(std::move(e));
        }
        must(s.prepare_cleanup("cleanup-1", entries, true));
        // Relies on rowids starting at 1 and following the order of the vector. With 1,000
        // entries, rows 1 to 800 are settled, which are indexes 0 to 799, and the loop below
        // reports 800 to 999. json_extract yields the snapshot as JSON, so json_set nests it as an
        // object and not as quoted text.
        exec(StoreAccess::db(s), ("UPDATE cleanup SET data=json_set(data,'$.state','trashed','$.trash_snapshot',"
                                  "json_extract(data,'$.expected')) WHERE rowid<=" +
                                  std::to_string(count - kReported))
                                     .c_str());
        state.ResumeTiming();
        // The count must be at least kReported, or the first index would be negative.
        for (std::int64_t i = count - kReported; i < count; ++i) {
            const CleanupEntry& e = entries[static_cast<std::size_t>(i)];
            const auto start = std::chrono::steady_clock::now();
            // Absent in the first place and present with the expected snapshot in the second is
            // how a completed move is reported. The clock readings enclose this call alone.
            must(s.reconcile_cleanup(e.id, Presence::absent(), Presence::present(e.expected)));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            slowest_ms = std::max(slowest_ms, ms);
            total_ms += ms;
            // Overwritten on each pass, so after the loop it holds the time of the call that
            // finished the job.
            last_ms = ms;
        }
        // Without this check, the finishing time could come from a call that left the job running.
        if (must(s.job("cleanup-1")).status != JobStatus::Completed) return state.SkipWithError("job did not finish");
    }
    state.counters["mean_call_ms"] = total_ms / static_cast<double>(kReported * state.iterations());
    state.counters["slowest_call_ms"] = slowest_ms;
    state.counters["finishing_call_ms"] = last_ms;
}
BENCHMARK(BM_PlanPhaseReports)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
