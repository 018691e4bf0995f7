// A shim call against a direct call of its entry point: what the lookup by
// name adds. Before initialisation the engine refuses at once, so the
// difference is the shim's own cost.
#include <benchmark/benchmark.h>

#include "engine_adapter/engine_calls.hpp"
#include "engine_adapter/shim.h"
#include "ov_ffi/c_entry_points.h"

namespace {

const std::uint8_t kJob[] = "bench-job";
const std::uint8_t kReason[] = "user_cancelled";

void direct_pause(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ov_submit_pause(kJob, 9, kReason, 14));
}
BENCHMARK(direct_pause);

void shim_pause(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovp_submit_pause(kJob, 9, kReason, 14));
}
BENCHMARK(shim_pause);

void shim_pause_with_text_copies(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvane_engine::OrvaneEngineCalls::pair("bench-job", "user_cancelled", ovp_submit_pause));
    }
}
BENCHMARK(shim_pause_with_text_copies);

}  // namespace

#include <chrono>

#include "engine_adapter/plugin.hpp"
#include "platform/system/testing.hpp"

namespace {

namespace pc = platform::channel;

// The main thread's cost of an installedOwners call at the bound: the
// argument checks of 4,096 ids, timed inside the channel's handler.
void installed_owners_handle(benchmark::State& state) {
    pc::PumpedQueue queue;
    pc::Messenger messenger(queue);
    pc::PluginRegistry registry(messenger.native());
    auto plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {std::make_shared<platform::system::FakeSystem>(), "/home/bench", "/opt/tarnwell.app", [] { return 0; }});
    std::chrono::nanoseconds handled{0};
    pc::MethodChannel(messenger.native(), "orvane/engine_adapter")
        .set_handler([&](const pc::MethodCall& call, pc::Responder result) {
            const auto start = std::chrono::steady_clock::now();
            plugin->handle(call, std::move(result));
            handled = std::chrono::steady_clock::now() - start;
        });
    pc::List ids;
    for (int i = 0; i < 4096; ++i) ids.emplace_back("com.example.application" + std::to_string(i));
    const pc::Value arguments = pc::Map{{"bundleIds", pc::Value(ids)}};
    pc::MethodChannel ui(messenger.ui(), "orvane/engine_adapter");
    for (auto _ : state) {
        ui.invoke("installedOwners", arguments);
        queue.run_pending();
        state.SetIterationTime(std::chrono::duration<double>(handled).count());
    }
}
BENCHMARK(installed_owners_handle)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
