#pragma once
// A clean engine for the runtime's tests, and their temporary folders.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::testing {

// Every test starts and ends with no engine installed and a healthy lock.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::testing::reset_engine_for_tests(); }
    void TearDown() override { runtime::testing::reset_engine_for_tests(); }
};

// The payloads of the job's events, in order, read page by page as the
// window reads them; those up to a page that could not be read.
inline std::vector<nlohmann::json> job_events(std::string_view job) {
    std::vector<nlohmann::json> all;
    for (std::uint64_t cursor = 0;;) {
        auto page = runtime::events_json(job, cursor);
        if (!page) return all;
        const nlohmann::json p = nlohmann::json::parse(*page);
        if (p.empty()) return all;
        for (const auto& e : p) all.push_back(e["payload"]);
        cursor = p.back()["sequence"].get<std::uint64_t>();
    }
}

}  // namespace ov_ffi::testing
