// Submitting the running-owner set at its bounds: 4,096 names of 1 KiB.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/owners.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;

void BM_SubmitRunningOwners(benchmark::State& state) {
    static test_support::TempDir dir;
    // The static folder outlives each call, so when the library runs this function again the path
    // is the same and the install succeeds without opening anything.
    if (!ov_ffi::runtime::testing::install_engine_for_tests(dir / "engine.sqlite")) state.SkipWithError("initialize failed");
    json names = json::array();
    for (int i = 0; i < 4096; ++i) {
        std::string name = std::to_string(i);
        // The index in front keeps the padded names distinct: 7 becomes "7" and 1,023 x's.
        name.resize(1024, 'x');
        names.push_back(std::move(name));
    }
    for (auto _ : state) {
        auto r = ov_ffi::runtime::submit_running_owners(names);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_SubmitRunningOwners)->Unit(benchmark::kMillisecond);

}  // namespace
