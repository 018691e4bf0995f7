// The running-owner observation through its entry point against the runtime
// call it wraps: the same JSON text read by the same reader, then the call.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/c_entry_points.h"
#include "ov_ffi/runtime.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_json/value.hpp"

namespace {

// 4,096 distinct names of 1,024 bytes: the largest observation taken.
const std::string& observation() {
    static const std::string text = [] {
        nlohmann::json names = nlohmann::json::array();
        for (int i = 0; i < 4096; ++i) {
            std::string name = std::to_string(i) + "-";
            name.resize(1024, 'n');
            names.push_back(std::move(name));
        }
        return names.dump();
    }();
    return text;
}

void engine() {
    static test_support::TempDir* dir = [] {
        auto* d = new test_support::TempDir;
        if (!ov_ffi::runtime::initialize(*d / "engine.sqlite")) std::abort();
        return d;
    }();
    (void)dir;
}

void BM_RuntimeCall(benchmark::State& state) {
    engine();
    const std::string& text = observation();
    for (auto _ : state) {
        auto value = ov_json::parse_value(text);
        if (!value || !ov_ffi::runtime::submit_running_owners(*value)) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RuntimeCall)->Unit(benchmark::kMillisecond);

void BM_EntryPoint(benchmark::State& state) {
    engine();
    const std::string& text = observation();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (auto _ : state) {
        if (ov_submit_running_owners(bytes, text.size()) != OV_STATUS_DONE) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EntryPoint)->Unit(benchmark::kMillisecond);

// The runtime alone, the value already read, for scale.
void BM_RuntimeCallOnAReadValue(benchmark::State& state) {
    engine();
    const auto value = ov_json::parse_value(observation()).value();
    for (auto _ : state) {
        if (!ov_ffi::runtime::submit_running_owners(value)) state.SkipWithError("refused");
    }
}
BENCHMARK(BM_RuntimeCallOnAReadValue)->Unit(benchmark::kMillisecond);

}  // namespace
