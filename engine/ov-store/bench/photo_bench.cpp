// The store side of a photo job: staging members, then one grouping pass
// (capture-order pages, nodes, candidate lookups, unions, cluster labels and
// every group page with its members). Reports time per member and the peak
// resident size, which ok_or_throw not grow with the number of members; run one size
// per process (--benchmark_filter) so each peak is its own.

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include "ov_store/job.hpp"
#include "ov_store/photo.hpp"
#include "ov_store/store.hpp"
#include "store_impl.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using ov_store::PhotoGroupKind;
using ov_store::Store;
using ov_store::StoreAccess;

// Throws on an error, so a failed store call can't pass as a fast one; otherwise the value is
// moved out of the by-value parameter.
template <class T>
T ok_or_throw(ov_store::Result<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}
void ok_or_throw(ov_store::Result<void> r) {
    if (!r) throw std::runtime_error(r.error().display());
}

// The peak covers the whole life of the process and never falls. For the grouping benchmark it
// therefore includes the staging done beforehand.
double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Sixteen digits with leading zeros, plus the terminator, fill the 17 bytes. Repeating them four
// times gives 64 characters, so 10 becomes 000000000000000a four times over.
std::string hex64(std::uint64_t n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return std::string(buf) + std::string(buf) + std::string(buf) + std::string(buf);
}

// Zero padding makes text order match numeric order up to eight digits, well above the sizes run
// here: 7 becomes asset-00000007.
std::string asset_name(std::int64_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "asset-%08lld", static_cast<long long>(i));
    return buf;
}

// A store on a file in a private folder, as the engine runs it.
struct BenchStore {
    // The job has to exist before members are staged under it, and the benchmarks refer to it by
    // the fixed id "job".
    BenchStore() {
        store.emplace(ok_or_throw(Store::open(dir / "engine.sqlite")));
        ok_or_throw(store->create_job("job", "photos"));
        ok_or_throw(store->initialize_photo_staging());
    }
    // Closes the database while its folder still exists.
    ~BenchStore() { store.reset(); }
    void exec(const char* sql) const { sqlite3_exec(StoreAccess::db(*store), sql, nullptr, nullptr, nullptr); }

    // Declared ahead of the store so that it is constructed first and destroyed last.
    test_support::TempDir dir{"ov-photo-bench"};
    std::optional<Store> store;
};

// Bursts of four shots two seconds apart, a burst every five minutes; the shots
// of a burst look alike. Every third shot has an exact copy, every seventh
// carries quality evidence, every fiftieth is a utility photo.
json member_record(std::int64_t i) {
    // Shot 9 falls in burst 2 as its second shot, so its time is 2 * 300 + 1 * 2 = 602 seconds.
    // The scene is the burst number, which is what the grouping pass compares.
    const std::int64_t burst = i / 4;
    json m = {
        {"appearance", {{"scene", burst}, {"hue", (i * 7) % 360}}},
        {"creationTime", static_cast<double>(burst * 300 + (i % 4) * 2)},
        {"mediaType", 1},
        {"pixelWidth", 4032},
        {"pixelHeight", 3024},
        {"signals", {{"featurePrint", {{"provider", "vision"}, {"value", {{"revision", 1}, {"data", hex64(i)}}}}}}}};
    // Shot 4 takes the digest of shot 3, while 3 and 5 keep their own. A pair can straddle two
    // bursts, as this one does. Copies share the bundle digest alone; hue and feature print still
    // follow their own index.
    const std::int64_t copy_of = (i % 3 == 1) ? i - 1 : i;
    m["bundleDigest"] = hex64(static_cast<std::uint64_t>(copy_of) * 2654435761u);
    m["bundleComplete"] = true;
    return m;
}

void stage(const Store& store, std::int64_t members) {
    constexpr std::int64_t kPerTransaction = 256;
    for (std::int64_t i = 0; i < members; ++i) {
        // Transactions open at 0, 256, 512 and so on, and close at 255, 511 and at the last
        // member, so a short final group is committed too. With 12,500 members the last one holds
        // 212.
        if (i % kPerTransaction == 0)
            sqlite3_exec(StoreAccess::db(store), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const std::string asset = asset_name(i);
        const json review = {{"assetId", asset}, {"score", static_cast<double>(i % 100) / 100.0}};
        ok_or_throw(store.put_photo_member("job", asset, member_record(i), review, true, i % 7 == 0));
        // Follows the put of the same member. Of 12,500 members, 250 are marked.
        if (i % 50 == 0) ok_or_throw(store.set_photo_utility("job", asset, true));
        if (i % kPerTransaction == kPerTransaction - 1 || i == members - 1)
            sqlite3_exec(StoreAccess::db(store), "COMMIT", nullptr, nullptr, nullptr);
    }
}

// A shot is filed under its own minute but looked up under the previous one as well, so neighbours
// across a minute boundary are found. Time 300 is stored as t:5 and searched as t:4 and t:5. Later
// minutes can be left out because shots arrive in capture order. Flooring keeps times below zero
// in the right minute, where a plain cast would round towards zero.
std::vector<std::string> time_keys(double capture, bool lookup) {
    const auto minute = static_cast<long long>(std::floor(capture / 60.0));
    if (!lookup) return {"t:" + std::to_string(minute)};
    return {"t:" + std::to_string(minute - 1), "t:" + std::to_string(minute)};
}

struct PassTotals {
    std::int64_t nodes = 0, candidates = 0, unions = 0, groups = 0, members_read = 0;
};

PassTotals grouping_pass(const Store& store) {
    PassTotals t;
    // Everything up to the commit at the end belongs to one grouping. Clearing the partial
    // findings and the index first keeps results of an earlier pass from mixing in.
    ok_or_throw(store.begin_photo_grouping());
    ok_or_throw(store.clear_partial_photo_findings("job"));
    ok_or_throw(store.reset_photo_index("job"));

    std::int64_t ordinal = 0;
    std::optional<std::string> cursor;
    // Pages continue after the last asset of the page before, and an unset cursor starts at the
    // beginning. An empty page ends the walk, so back() below is never called on one.
    while (true) {
        auto page = ok_or_throw(store.photo_order_page("job", cursor, 128));
        if (page.empty()) break;
        for (const auto& asset : page) {
            const json member = *ok_or_throw(store.photo_member("job", asset));
            const double capture = member["creationTime"].get<double>();
            const auto scene = member["appearance"]["scene"].get<std::int64_t>();
            // The node goes in before the candidates are examined, since a union names both
            // assets.
            ok_or_throw(store.insert_photo_node("job", asset, ordinal));
            for (const auto& other : ok_or_throw(store.photo_candidates("job", time_keys(capture, true)))) {
                ++t.candidates;
                const json evidence = *ok_or_throw(store.photo_evidence("job", other));
                if (evidence["appearance"]["scene"].get<std::int64_t>() == scene) {
                    // Counts calls, not merges: the fourth shot of a burst can be joined to three
                    // others that already form one set.
                    ok_or_throw(store.union_photo_nodes("job", asset, other));
                    ++t.unions;
                }
            }
            // Indexed after its own lookup, so a shot doesn't turn up as its own candidate.
            ok_or_throw(store.index_photo_node("job", asset, ordinal, time_keys(capture, false)));
            ++ordinal;
            ++t.nodes;
        }
        cursor = page.back();
    }
    // Labels need a second walk, because a later shot can still join sets until the first walk has
    // ended.
    cursor.reset();
    while (true) {
        auto page = ok_or_throw(store.photo_order_page("job", cursor, 128));
        if (page.empty()) break;
        for (const auto& asset : page) ok_or_throw(store.assign_photo_cluster("job", asset));
        cursor = page.back();
    }
    for (auto kind :
         {PhotoGroupKind::Exact, PhotoGroupKind::Similar, PhotoGroupKind::Quality, PhotoGroupKind::Utility}) {
        std::string key;
        while (true) {
            auto groups = ok_or_throw(store.photo_group_page("job", kind, key, 16));
            if (groups.empty()) break;
            for (const auto& g : groups) {
                ++t.groups;
                // Such a group still counts in groups, but its members are not read, as the exact
                // kind covers them.
                if (kind == PhotoGroupKind::Similar && ok_or_throw(store.photo_group_is_exact_subset("job", g.key))) continue;
                std::string after;
                while (true) {
                    auto members = ok_or_throw(store.photo_group_members("job", kind, g.key, after, 126));
                    if (members.empty()) break;
                    t.members_read += static_cast<std::int64_t>(members.size());
                    after = members.back().asset;
                }
            }
            // Set after the whole page is handled, so the next page starts behind its last group.
            key = groups.back().key;
        }
    }
    ok_or_throw(store.commit_photo_grouping());
    return t;
}

void report(benchmark::State& state, std::int64_t members) {
    // The two flags turn the count into time per member: 50,000 members in 10 seconds show as
    // 0.0002 seconds.
    state.counters["per_member"] = benchmark::Counter(
        static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_StagePhotoMembers(benchmark::State& state) {
    const std::int64_t members = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block makes the store close while the timer is paused, so neither setup
            // nor teardown is counted. The timer runs again before the loop condition is reached.
            BenchStore s;
            state.ResumeTiming();
            stage(*s.store, members);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    report(state, members);
}

void BM_PhotoGroupingPass(benchmark::State& state) {
    const std::int64_t members = state.range(0);
    BenchStore s;
    stage(*s.store, members);
    PassTotals totals;
    // Staging happened before the loop, so the pass alone is timed; the counters below describe
    // the last pass.
    for (auto _ : state) totals = grouping_pass(*s.store);
    report(state, members);
    state.counters["candidates_per_member"] =
        static_cast<double>(totals.candidates) / static_cast<double>(totals.nodes);
    state.counters["unions"] = static_cast<double>(totals.unions);
    state.counters["groups"] = static_cast<double>(totals.groups);
    state.counters["members_read"] = static_cast<double>(totals.members_read);
}

// Wall-clock time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_StagePhotoMembers)->Arg(12'500)->Arg(50'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotoGroupingPass)->Arg(12'500)->Arg(50'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
