// Ingest through observation batches on a file, and the event poll.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using ov_store::Store;

using test_support::TempDir;

Store open_file(const std::string& path) {
    auto s = Store::open(path);
    if (!s) std::abort();
    return std::move(*s);
}

void must(bool ok, const char* what, benchmark::State& state) {
    if (!ok) state.SkipWithError(what);
}

// One worker event as the runtime ingests it: read the checkpoint, run the
// finding checks, record the event with its finding and the new progress.
bool ingest_one(const Store& s, const std::string& job, std::int64_t n) {
    const std::string path = "/home/u/p" + std::to_string(n % 97) + "/f" + std::to_string(n);
    nlohmann::json identity = {{"device", 1}, {"inode", n}, {"size", 4096}};
    nlohmann::json event = {{"type", "file"}, {"path", path}, {"size", 4096}, {"elapsedMs", n}};
    nlohmann::json finding = {{"id", "file-" + std::to_string(n)},
                              {"path", path},
                              {"action", "trash"},
                              {"identity", identity},
                              {"bytes", 4096},
                              {"tier", "safe"}};
    auto cp = s.checkpoint(job);
    if (!cp) return false;
    nlohmann::json payload = *cp ? (*cp)->payload : nlohmann::json::object();
    payload["processed"] = n;
    payload["lastEvent"] = "file";
    if (!s.has_finding_identity(job, identity)) return false;
    if (!s.has_actionable_descendant(job, "/home/u/p" + std::to_string(n % 97))) return false;
    std::vector<ov_store::FindingWrite> findings;
    findings.emplace_back("file-" + std::to_string(n), std::move(finding));
    return s.record_batch(job, event, findings, payload).has_value();
}

void BM_IngestThroughBatches(benchmark::State& state) {
    const std::int64_t batch = state.range(0);
    constexpr std::int64_t kEvents = 100'000;
    TempDir dir;
    Store s = open_file(dir.file("engine-v1.sqlite"));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string job = "scan-" + std::to_string(round++);
        must(s.create_job(job, "filesystem").has_value(), "create", state);
        must(s.transition_job(job, ov_store::JobStatus::Running, false).has_value(), "start", state);
        state.ResumeTiming();
        for (std::int64_t done = 0; done < kEvents;) {
            if (!s.begin_observation_batch()) return state.SkipWithError("begin");
            const std::int64_t end = std::min(kEvents, done + batch);
            for (; done < end; ++done)
                if (!ingest_one(s, job, done)) return state.SkipWithError("ingest");
            if (!s.commit_observation_batch()) return state.SkipWithError("commit");
        }
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestThroughBatches)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file with 1,000,000 events of one job (and some of another), built once.
struct PollFixture {
    TempDir dir;
    std::unique_ptr<Store> store;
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
            for (const std::int64_t end = std::min(kEvents, n + 4096); n < end; ++n) {
                nlohmann::json event = {
                    {"type", "file"},
                    {"path", "/home/u/projects/p" + std::to_string(n % 97) + "/file-" + std::to_string(n)},
                    {"size", n * 7},
                    {"elapsedMs", n}};
                auto seq = s.record_batch("scan", event, {}, std::nullopt);
                if (!seq) std::abort();
                if (n == 0) first = *seq;
                last = *seq;
                if (n % 64 == 0 && !s.record_batch("other", event, {}, std::nullopt)) std::abort();
            }
            if (!s.commit_observation_batch()) std::abort();
        }
    }
};

void BM_EventsJsonPage(benchmark::State& state) {
    static PollFixture fixture;
    const Store& s = *fixture.store;
    constexpr std::uint32_t kPage = 512;
    const std::int64_t span = fixture.last - fixture.first;
    std::size_t bytes = 0;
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
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kPage) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsJsonPage)->Unit(benchmark::kMicrosecond);

}  // namespace
