// What a cleanup of many entries costs the interface thread in the facade:
// the cleanup plan's map (made on the interface thread by prepareCleanup,
// again for the recovery summary and for the restore plan, until the three
// were made where the engine's answer is posted), beside the decoding alone
// of the same answer (its floor), and what the facade's cleanup still does
// there with the adapter's receipts; at 2,000 and 20,000 entries of about
// 3.7 KB each, as the engine plans exact-duplicate copies.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <map>
#include <string>

#include "../tests/fake_api.hpp"
#include "orvane_engine/mapped.hpp"
#include "orvane_engine/orvane_engine.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "orvane_engine/wire.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/async.hpp"

namespace {

namespace dto = orvane_engine::dto;
namespace tc = orvane_engine::typed_contract;
using platform::channel::List;
using platform::channel::Map;
using platform::channel::Value;

std::string identity(std::size_t inode) {
    return R"({"changed_ns":"1700000001000000000","device":2049,"inode":)" + std::to_string(inode) +
           R"(,"links":1,"mode":33188,"modified_ns":"1700000000123456789","size":1048576})";
}

// A copy in a folder eight levels down, its parents recorded from "/", and
// the group's keeper and members in its proof.
dto::CleanupEntry planned_entry(std::size_t i) {
    dto::CleanupEntry e;
    const std::string folder = "/home/someone/Documents/Projects/archive/2024/photos/set-" + std::to_string(i % 97);
    e.id = "entry-" + std::to_string(i);
    e.job_id = "cleanup-1";
    e.original = folder + "/copy-" + std::to_string(i) + ".jpg";
    e.trash = "/home/someone/.Trash/copy-" + std::to_string(i) + ".jpg";
    e.expected.identity = dto::StoredIdentity{2049, 100000 + i, 0100644, 1, 1048576, "1700000000123456789", "1700000001000000000"};
    e.expected.fingerprint = "blake3:" + std::string(64, 'c');
    e.expected.allocated_bytes = 1052672;
    e.expected.entries = 1;
    e.state = dto::CleanupState::pending_trash;
    e.source_finding_id = "duplicate-" + std::to_string(i) + "-" + std::string(24, 'f');
    std::string parents = "[";
    std::string path;
    std::size_t inode = 2;
    for (std::size_t start = 1; start <= folder.size();) {
        const std::size_t slash = std::min(folder.find('/', start), folder.size());
        path = folder.substr(0, slash);
        if (parents.size() > 1) parents += ",";
        parents += R"({"identity":)" + identity(inode++) + R"(,"path":")" + path + "\"}";
        start = slash + 1;
    }
    parents += "]";
    std::string members = "[";
    for (int m = 0; m < 3; ++m) {
        if (m) members += ",";
        members += R"({"identity":)" + identity(900000 + i * 3 + m) + R"(,"path":")" + folder + "/member-" +
                   std::to_string(m) + R"(.jpg"})";
    }
    members += "]";
    e.extras = R"({"duplicate_proof":{"digest":")" + std::string(64, 'd') + R"(","keeperPath":")" + folder +
               R"(/member-0.jpg","members":)" + members + R"(},"parents":)" + parents +
               R"(,"trash_parent":{"identity":)" + identity(7) + R"(,"path":"/home/someone/.Trash"}})";
    return e;
}

dto::CleanupPlan plan_of(std::size_t count) {
    dto::CleanupPlan plan;
    plan.cleanupJobId = "cleanup-1";
    plan.jobId = "ui-job";
    plan.extras = "{}";
    std::vector<dto::CleanupEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) entries.push_back(planned_entry(i));
    plan.entries = dto::List<dto::CleanupEntry>(std::move(entries));
    return plan;
}

const std::vector<std::uint8_t>& plan_bytes(std::size_t count) {
    static std::map<std::size_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[count];
    if (bytes.empty()) bytes = orvane_engine::wire::encode(plan_of(count));
    return bytes;
}

void set_counters(benchmark::State& state, std::size_t count) {
    state.counters["entry_bytes"] = static_cast<double>(plan_bytes(count).size()) / static_cast<double>(count);
    state.counters["us_per_entry"] = benchmark::Counter(static_cast<double>(count) * 1e-6,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// The floor: the answer decoded into its records, as the posting thread
// always did.
void decode_plan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto& bytes = plan_bytes(count);
    for (auto _ : state) benchmark::DoNotOptimize(orvane_engine::wire::decode<dto::CleanupPlan>(bytes));
    set_counters(state, count);
}

// What the interface thread did with it before: the plan's map.
void map_plan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto plan = orvane_engine::wire::decode<dto::CleanupPlan>(plan_bytes(count));
    for (auto _ : state) benchmark::DoNotOptimize(tc::CleanupPlanContract::toPlatformMap(plan));
    set_counters(state, count);
}

// The posting thread's whole work now: decoded and mapped.
void decode_and_map_plan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto& bytes = plan_bytes(count);
    for (auto _ : state) benchmark::DoNotOptimize(orvane_engine::wire::decode<orvane_engine::MappedCleanupPlan>(bytes));
    set_counters(state, count);
}

// The facade's cleanup on the interface thread with its plan and the
// adapter's receipts ready: the receipts checked against the entries, the
// result and a recovery summary without items laid over it.
void facade_cleanup(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Map plan = tc::CleanupPlanContract::toPlatformMap(orvane_engine::wire::decode<dto::CleanupPlan>(plan_bytes(count)));
    List items;
    items.reserve(count);
    for (const Value& entry : *plan.find("entries")->get_list())
        items.emplace_back(Map{{"id", *entry.find("source_finding_id")}, {"entryId", *entry.find("id")},
                               {"path", *entry.find("original")}, {"trashPath", *entry.find("trash")},
                               {"bytes", Value::int64(1052672)}, {"state", "trashed"}});
    const Value reply(Map{{"completed", true}, {"items", Value(items)}, {"sessionId", "cleanup-1"}});
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::channel::MethodChannel adapter{messenger.native(), "orvane/engine_adapter"};
    adapter.set_handler([&reply](const platform::channel::MethodCall&, platform::channel::Responder r) { r.success(reply); });
    fake_api::FakeApi api;
    api.onRecovery = [](const std::string& id) {
        dto::Recovery r;
        r.id = id;
        r.extras = "{}";
        return r;
    };
    fake_api::FakeAccess access{api};
    orvane_engine::OrvaneEngine facade{messenger.ui(),
                                       orvane_engine::OrvaneEngine::Options{&access, nullptr, std::chrono::milliseconds(100), {}}};
    for (auto _ : state) {
        bool done = false;
        auto run = [&]() -> orvane_engine::Task<> {
            benchmark::DoNotOptimize(co_await facade.executeCleanup(plan));
            done = true;
        };
        platform::ui::detach(run(), nullptr);
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    set_counters(state, count);
}

}  // namespace

BENCHMARK(decode_plan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(map_plan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_and_map_plan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(facade_cleanup)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
