// A Trash-move plan through the executor at 2,000 and 20,000 entries
// (TARNWELL_BENCH_ENTRIES, comma-separated, for others), with a running-owner
// observation before every entry: taken by the process-status tool, read from
// the process table, or a fixed list (what the rest of the road costs). The
// engine's entry points are stand-ins that accept everything, so what is
// timed is the plugin's own: microseconds per entry, the owners' share, and
// beside it the floor of the same moves, one no-replace rename each.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/plan_records.hpp"
#include "engine_adapter/plugin.hpp"
#include "engine_adapter/running_owners.hpp"
#include "platform/system/testing.hpp"
#include "test_support/temp_dir.hpp"

extern "C" {
// Each stub returns 0, the status that counts as success, so no pause, owner push, plan validation
// or status report stops a move. Their cost is close to nothing, which leaves the plugin's own
// work in the measurement.
int32_t ov_submit_pause(const uint8_t*, size_t, const uint8_t*, size_t) { return 0; }
int32_t ov_submit_running_owners(const uint8_t*, size_t) { return 0; }
int32_t ov_validate_cleanup_plan(const uint8_t*, size_t) { return 0; }
int32_t ov_submit_cleanup_status(const uint8_t*, size_t, const uint8_t*, size_t) { return 0; }
}

namespace {

namespace pc = platform::channel;
namespace stdfs = std::filesystem;
using orvane_engine::testing::identity_record;
using orvane_engine::testing::parent;
using pc::Value;

// Builds real files under `dir` and a plan that names them. The files have to be written before
// the entries are made, because identity_record is taken from each path on disk. The caller clears
// `files` and `home` first, so every run starts from the same layout.
pc::List plan_entries(const std::string& dir, int count) {
    stdfs::create_directories(dir + "/files");
    stdfs::create_directories(dir + "/home/.Trash");
    for (int i = 0; i < count; ++i) std::ofstream(dir + "/files/e" + std::to_string(i) + ".txt") << "payload of e" << i;
    pc::List parents;
    // Climbs from the files folder until a path is its own parent, which is the root, so the root
    // itself is left out. Inserting at the front puts the outermost folder first: /tmp/x/files
    // gives /tmp, /tmp/x, /tmp/x/files.
    for (auto p = stdfs::path(dir + "/files"); p != p.parent_path(); p = p.parent_path())
        parents.insert(parents.begin(), Value(parent(p.string())));
    // Recorded once and shared by every entry, since all of them go into the same Trash folder.
    const pc::Map trash_parent = parent(dir + "/home/.Trash");
    // Every copy is of one group, whose keeper is checked before each move.
    std::ofstream(dir + "/files/keeper.txt") << "payload";
    const pc::Map keeper{{"path", dir + "/files/keeper.txt"}, {"identity", identity_record(dir + "/files/keeper.txt")}};
    pc::List entries;
    for (int i = 0; i < count; ++i) {
        const std::string id = "e" + std::to_string(i);
        const std::string original = dir + "/files/" + id + ".txt";
        // The members are the keeper, then the entry's own file, each with the identity it has on
        // disk now. The digest is a filler of 64 characters, not computed from the contents.
        const pc::Map proof{{"digest", std::string(64, 'd')},
                            {"keeperPath", dir + "/files/keeper.txt"},
                            {"members", pc::List{Value(keeper), Value(pc::Map{{"path", original},
                                                                              {"identity", identity_record(original)}})}}};
        // The job id has to agree with the `cleanupJobId` that trash_plan sends. The allocated
        // size is a fixed figure rather than one measured from the file, and the snapshot is null
        // because nothing has been moved yet.
        entries.emplace_back(pc::Map{{"id", id},
                                     {"job_id", "cleanup-1"},
                                     {"original", original},
                                     {"trash", dir + "/home/.Trash/" + id + ".txt"},
                                     {"expected", pc::Map{{"identity", identity_record(original)},
                                                          {"allocated_bytes", Value::int64(4096)}}},
                                     {"trash_snapshot", Value()},
                                     {"state", "pending_trash"},
                                     {"parents", parents},
                                     {"source_finding_id", "finding-" + id},
                                     {"trash_parent", trash_parent},
                                     {"duplicate_proof", proof}});
    }
    return entries;
}

// Unscoped, so that a road converts to the integer argument of a registered benchmark; trash_plan
// casts it back from range(0).
enum Road { tool, table, fixed };

void trash_plan(benchmark::State& state) {
    const auto road = static_cast<Road>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    // Declared before the plugin, whose owners callback holds a reference to it, so it is
    // destroyed after the plugin. It is atomic because the callback may run on the plugin's
    // background queue while this thread pumps the main one.
    std::atomic<std::int64_t> snapshot_ns = 0;
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    const test_support::TempDir scratch("tw-plan-bench");
    const std::string dir = scratch.path();
    auto plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {std::make_shared<platform::system::FakeSystem>(), dir + "/home", "/opt/tarnwell.app", [] { return 3; },
         [&snapshot_ns, road]() -> ov_apple::Result<std::vector<std::string>> {
             // Only the reading of the names is timed here. The total grows over all entries and
             // iterations and is divided out at the end.
             const auto start = std::chrono::steady_clock::now();
             auto names = road == tool    ? orvane_engine::OVRunningOwners::snapshot()
                          : road == table ? orvane_engine::OVRunningOwners::observe()
                                          : std::vector<std::string>{"init", "launchd"};
             snapshot_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
             return names;
         }});
    double total_seconds = 0;
    for (auto _ : state) {
        // The last iteration left its files in the Trash, so both trees are wiped and rebuilt
        // while the benchmark's clock is stopped. The separate stopwatch below starts after the
        // rebuild too, so neither figure includes it.
        state.PauseTiming();
        stdfs::remove_all(dir + "/files");
        stdfs::remove_all(dir + "/home");
        pc::List entries = plan_entries(dir, count);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::optional<pc::Reply> reply;
        // The reply is not given inline but posted to the main queue, so this thread has to pump
        // that queue until the callback fills `reply`. The limit is one hour, in milliseconds.
        ui.invoke("executeCleanup", pc::Map{{"plan", pc::Map{{"cleanupJobId", "cleanup-1"}, {"entries", std::move(entries)}}}},
                  [&](pc::Reply r) { reply = std::move(r); });
        (void)queue.run_until([&] { return reply.has_value(); }, std::chrono::milliseconds(60 * 60 * 1000));
        total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto* moved = reply && reply->result() ? reply->result()->get_map()->find("movedItems") : nullptr;
        // A run that moved fewer entries would look faster than it is, so it is reported as an
        // error instead. The message carries the first item's reason, or "?" when there is none.
        if (!moved || moved->get_int() != count) {
            const auto* items = reply && reply->result() ? reply->result()->get_map()->find("items") : nullptr;
            const auto* first = items && items->get_list() && !items->get_list()->empty() ? items->get_list()->front().get_map() : nullptr;
            const auto* reason = first ? first->find("reason") : nullptr;
            state.SkipWithError(("not every entry moved: " + (reason && reason->get_string() ? *reason->get_string() : std::string("?"))).c_str());
        }
    }
    // Total moves over all iterations. With 2,000 entries, 0.5 s in all and 0.1 s spent on owners,
    // the counters read 250 µs per entry, 50 µs for owners and a share of 0.2.
    const double entries = static_cast<double>(count) * static_cast<double>(state.iterations());
    state.counters["us_per_entry"] = total_seconds * 1e6 / entries;
    state.counters["owners_us_per_entry"] = static_cast<double>(snapshot_ns.load()) / 1e3 / entries;
    state.counters["owners_share"] = static_cast<double>(snapshot_ns.load()) / 1e9 / total_seconds;
}

// The same files moved by one no-replace rename each, nothing checked.
void rename_floor(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const test_support::TempDir scratch("tw-plan-floor");
    const std::string dir = scratch.path();
    double total_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Uses the same tree as trash_plan, so both benchmarks move the same files between the
        // same folders. The plan itself is thrown away.
        stdfs::remove_all(dir + "/files");
        stdfs::remove_all(dir + "/home");
        (void)plan_entries(dir, count);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const std::string id = "e" + std::to_string(i) + ".txt";
            // With RENAME_NOREPLACE the kernel refuses the move if the target name exists, instead
            // of overwriting it.
            if (::renameat2(AT_FDCWD, (dir + "/files/" + id).c_str(), AT_FDCWD, (dir + "/home/.Trash/" + id).c_str(),
                            RENAME_NOREPLACE) != 0)
                state.SkipWithError("rename failed");
        }
        total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["us_per_entry"] = total_seconds * 1e6 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
}

// Empty items are skipped, so "500,,1000" gives 500 and 1000. An item that does not begin with a
// number makes stoll throw.
std::vector<std::int64_t> counts() {
    const char* wanted = std::getenv("TARNWELL_BENCH_ENTRIES");
    std::vector<std::int64_t> out;
    std::stringstream list(wanted ? wanted : "2000,20000");
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) out.push_back(std::stoll(item));
    return out;
}

// The initialiser runs before main, which is how benchmarks whose sizes come from the environment
// are registered in time.
const bool registered = [] {
    for (const auto count : counts()) {
        // One iteration, as each one already covers `count` moves and needs a full rebuild. Real
        // time is used because work done on another thread would be absent from this thread's CPU
        // time.
        benchmark::RegisterBenchmark("rename_floor", rename_floor)->Arg(count)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
        for (const Road road : {fixed, table, tool})
            benchmark::RegisterBenchmark(road == tool ? "trash_plan/tool" : road == table ? "trash_plan/table" : "trash_plan/fixed",
                                         trash_plan)
                ->Args({road, count})
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
