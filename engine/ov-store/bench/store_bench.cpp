// Ingest through observation batches on a file, the event poll, and the
// finding change log a scan leaves on the connection.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "store_impl.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using ov_store::Store;

using test_support::TempDir;

// Aborts on failure because there is no benchmark state here to report an error through.
Store open_file(const std::string& path) {
    auto s = Store::open(path);
    if (!s) std::abort();
    return std::move(*s);
}

// Records the error but doesn't leave the calling benchmark, which goes on to its next statement.
void skip_unless(bool ok, const char* what, benchmark::State& state) {
    if (!ok) state.SkipWithError(what);
}

// One worker event as the runtime ingests it: read the checkpoint, run the
// finding checks, record the event with its finding and the new progress.
bool ingest_one(const Store& s, const std::string& job, std::int64_t n) {
    // Spreads the files over 97 folders: event 100 becomes /home/u/p3/f100.
    const std::string path = "/home/u/p" + std::to_string(n % 97) + "/f" + std::to_string(n);
    nlohmann::json identity = {{"device", 1}, {"inode", n}, {"size", 4096}};
    nlohmann::json event = {{"type", "file"}, {"path", path}, {"size", 4096}, {"elapsedMs", n}};
    nlohmann::json finding = {{"id", "file-" + std::to_string(n)},
                              {"path", path},
                              {"action", "trash"},
                              {"identity", identity},
                              {"bytes", 4096},
                              {"tier", "safe"}};
    // There are two levels to test. The outer one says whether the read worked; the inner one is
    // empty until the job has a checkpoint, and then the payload starts as an empty object.
    auto cp = s.checkpoint(job);
    if (!cp) return false;
    nlohmann::json payload = *cp ? (*cp)->payload : nlohmann::json::object();
    payload["processed"] = n;
    payload["lastEvent"] = "file";
    // Both lookups run before the record is written, so neither can see the finding of this same
    // event.
    if (!s.has_finding_identity(job, identity)) return false;
    if (!s.has_actionable_descendant(job, "/home/u/p" + std::to_string(n % 97))) return false;
    std::vector<ov_store::FindingWrite> findings;
    // The id is passed beside the finding and has to match the "id" inside it. The finding is
    // moved, as it isn't needed afterwards.
    findings.emplace_back("file-" + std::to_string(n), std::move(finding));
    // Event, finding and checkpoint go in with one call. The payload written here is what the next
    // event reads back, which makes the events of a job depend on their order.
    return s.record_batch(job, event, findings, payload).has_value();
}

void BM_IngestThroughBatches(benchmark::State& state) {
    const std::int64_t batch = state.range(0);
    constexpr std::int64_t kEvents = 100'000;
    // The folder is declared before the store, so the store closes first on the way out.
    TempDir dir;
    Store s = open_file(dir.file("engine-v1.sqlite"));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round gets a job of its own, scan-0, scan-1 and so on, in the same file. Later
        // rounds therefore write into a file that has already grown.
        const std::string job = "scan-" + std::to_string(round++);
        skip_unless(s.create_job(job, "filesystem").has_value(), "create", state);
        skip_unless(s.transition_job(job, ov_store::JobStatus::Running, false).has_value(), "start", state);
        state.ResumeTiming();
        for (std::int64_t done = 0; done < kEvents;) {
            if (!s.begin_observation_batch()) return state.SkipWithError("begin");
            // The last batch may be short: with 64 per batch there are 1,563 batches, the last
            // holding 32 events. The batch size changes how often a commit happens, not how many
            // events are written.
            const std::int64_t end = std::min(kEvents, done + batch);
            for (; done < end; ++done)
                if (!ingest_one(s, job, done)) return state.SkipWithError("ingest");
            if (!s.commit_observation_batch()) return state.SkipWithError("commit");
        }
    }
    // Divided by the elapsed wall-clock time, because the benchmark is registered with
    // UseRealTime.
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestThroughBatches)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file with 1,000,000 events of one job (and some of another), built once.
struct PollFixture {
    // Must stay above the store, so that the folder outlives the open database.
    TempDir dir;
    std::unique_ptr<Store> store;
    // Sequence numbers of the first and last event of the "scan" job, from which the benchmark
    // picks its page positions.
    std::int64_t first = 0;
    std::int64_t last = 0;

    PollFixture() {
        store = std::make_unique<Store>(open_file(dir.file("engine-v1.sqlite")));
        const Store& s = *store;
        for (const char* job : {"scan", "other"}) {
            if (!s.create_job(job, "filesystem") || !s.transition_job(job, ov_store::JobStatus::Running, false))
                std::abort();
        }
        constexpr std::int64_t kEvents = 1'000'000;
        for (std::int64_t n = 0; n < kEvents;) {
            if (!s.begin_observation_batch()) std::abort();
            // n advances inside this inner loop, and the outer loop just opens and commits
            // batches. The final batch holds the 576 events left after 244 full ones.
            for (const std::int64_t end = std::min(kEvents, n + 4096); n < end; ++n) {
                nlohmann::json event = {
                    {"type", "file"},
                    {"path", "/home/u/projects/p" + std::to_string(n % 97) + "/file-" + std::to_string(n)},
                    {"size", n * 7},
                    {"elapsedMs", n}};
                // No findings and no checkpoint are passed, so the log grows by events alone.
                auto seq = s.record_batch("scan", event, {}, std::nullopt);
                if (!seq) std::abort();
                if (n == 0) first = *seq;
                last = *seq;
                // The second job gets 15,625 events, written in the same batches, so they lie
                // among the rows being paged and the reader has to tell the jobs apart.
                if (n % 64 == 0 && !s.record_batch("other", event, {}, std::nullopt)) std::abort();
            }
            if (!s.commit_observation_batch()) std::abort();
        }
    }
};

void BM_EventsJsonPage(benchmark::State& state) {
    // Built when the benchmark is first called and kept for later calls, so the million events are
    // written once and outside the timed loop.
    static PollFixture fixture;
    const Store& s = *fixture.store;
    constexpr std::uint32_t kPage = 512;
    const std::int64_t span = fixture.last - fixture.first;
    std::size_t bytes = 0;
    // Each page starts 7919 pages beyond the previous one, wrapped to span - kPage. The wrap keeps
    // the start more than a page below the last sequence number.
    std::int64_t i = 0;
    for (auto _ : state) {
        // stride over the whole log so pages come from everywhere in the file
        const std::int64_t cursor = fixture.first + (i++ * 7919 * kPage) % (span - kPage);
        auto page = s.events_json("scan", static_cast<std::uint64_t>(cursor), kPage);
        if (!page) return state.SkipWithError("events_json");
        bytes += page->size();
        benchmark::DoNotOptimize(page->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Takes a full page of 512 events for each iteration; the byte figure comes from the actual
    // page sizes.
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kPage) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsJsonPage)->Unit(benchmark::kMicrosecond);

// One integer answer of a statement on the store's connection (-1 on failure).
std::int64_t pragma_value(const Store& s, const char* sql) {
    // Stays null if the prepare fails. Finalizing a null statement does nothing, so both outcomes
    // can share one way out.
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(ov_store::StoreAccess::db(s), sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// A scan's findings as they are stored (a home of 100,000 files leaves about
// 123,000 rows, most of them hidden), written through observation batches
// while a reader polls the changes after every batch, as the window does.
// Reports what the connection's temporary database holds at the end, and the
// part of it the change log takes (freed by dropping the log's objects).
void BM_FindingLogOfAScan(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    constexpr std::int64_t kBatch = 512;
    const std::string job = "6f1c2a9e-3b7d-4e58-9a61-0c2d4b8e7f13";  // the length of a real job id
    // Declared outside the loop because the store is gone by the time the counters are filled in.
    std::int64_t temp_bytes = 0, log_bytes = 0, cache_used = 0, read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        Store s = open_file(dir.file("engine-v1.sqlite"));
        skip_unless(s.create_job(job, "filesystem").has_value(), "create", state);
        skip_unless(s.transition_job(job, ov_store::JobStatus::Running, false).has_value(), "start", state);
        // Marks how far the reader has got. It starts at 0 and takes the value returned by each
        // poll, so the next poll asks for what came after.
        std::uint64_t mark = 0;
        read = 0;
        state.ResumeTiming();
        for (std::int64_t n = 0; n < rows;) {
            if (!s.begin_observation_batch()) return state.SkipWithError("begin");
            std::vector<ov_store::FindingWrite> findings;
            // 123,000 rows make 241 batches, the last with 120 rows.
            for (const std::int64_t end = std::min(rows, n + kBatch); n < end; ++n) {
                char hex[65];
                // Writes four groups of 16 digits. The terminator of one group is overwritten by
                // the next, and the last lands in hex[64], the final byte. The product wraps as
                // unsigned arithmetic; n + 1 keeps row 0 from being all zeros, and the factors 1,
                // 17, 33 and 49 make the groups differ.
                for (int i = 0; i < 64; i += 16)
                    std::snprintf(hex + i, 17, "%016llx",
                                  static_cast<unsigned long long>((n + 1) * 0x9E3779B97F4A7C15ull * (i + 1)));
                std::string id = std::string("file-") + hex;
                const std::string path = "/home/u/p" + std::to_string(n % 97) + "/f" + std::to_string(n);
                // Three rows in ten are visible and have the action "trash", which is 36,900 of
                // 123,000.
                nlohmann::json finding = {{"action", n % 10 < 3 ? "trash" : "guide"},
                                          {"bytes", 4096},
                                          {"id", id},
                                          {"identity", {{"device", 1}, {"inode", n}, {"size", 4096}}},
                                          {"path", path},
                                          {"visibleFinding", n % 10 < 3}};
                // The finding already holds its own copy of the id, so the original can be moved.
                findings.emplace_back(std::move(id), std::move(finding));
            }
            // n has passed the end of the batch here, so it equals the number of rows written so
            // far.
            nlohmann::json event = {{"type", "progress"}, {"processed", n}};
            if (!s.record_batch(job, event, findings, std::nullopt)) return state.SkipWithError("record");
            if (!s.commit_observation_batch()) return state.SkipWithError("commit");
            // Polled after the commit, so the reader works on finished batches. The poll is part
            // of the timed work.
            auto changes = s.finding_changes(job, mark);
            if (!changes) return state.SkipWithError("finding_changes");
            mark = changes->mark;
            read += static_cast<std::int64_t>(changes->texts.size() + changes->removed.size());
        }
        state.PauseTiming();
        int current = 0, high = 0;
        // Has to be read before the log is dropped, as the statements below change what the cache
        // holds. The final 0 leaves the high-water mark alone.
        sqlite3_db_status(ov_store::StoreAccess::db(s), SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0);
        cache_used = current;
        const std::int64_t page = pragma_value(s, "PRAGMA temp.page_size");
        temp_bytes = pragma_value(s, "PRAGMA temp.page_count") * page;
        // Dropped tables hand their pages to the free list. The list may already have entries, so
        // its length is noted first and the difference gives the log's share.
        const std::int64_t free_before = pragma_value(s, "PRAGMA temp.freelist_count");
        char* err = nullptr;
        // The statements run in order and stop at the first failure. The triggers go before the
        // tables, and the store takes no further writes after this point.
        sqlite3_exec(ov_store::StoreAccess::db(s),
                     "DROP TRIGGER temp.finding_inserted; DROP TRIGGER temp.finding_updated; "
                     "DROP TRIGGER temp.finding_deleted; DROP TABLE IF EXISTS temp.finding_changes; "
                     "DROP TABLE IF EXISTS temp.finding_removals; DROP TABLE temp.finding_clock;",
                     nullptr, nullptr, &err);
        // SQLite allocated the message, so it is released with sqlite3_free. A partly dropped log
        // would give too low a size, so no figure is reported.
        if (err) {
            sqlite3_free(err);
            return state.SkipWithError("drop the log");
        }
        log_bytes = (pragma_value(s, "PRAGMA temp.freelist_count") - free_before) * page;
        state.ResumeTiming();
    }
    state.counters["temp_bytes"] = static_cast<double>(temp_bytes);
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    // Divides by all the rows, hidden ones included.
    state.counters["log_bytes_per_row"] = static_cast<double>(log_bytes) / static_cast<double>(rows);
    state.counters["cache_used"] = static_cast<double>(cache_used);
    state.counters["read"] = static_cast<double>(read);
}
BENCHMARK(BM_FindingLogOfAScan)->Arg(123'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
