#pragma once
// A clean engine for the runtime's tests, and their temporary folders.

#include <gtest/gtest.h>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::testing {

// Every test starts and ends with no engine installed and a healthy lock.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::testing::reset_engine_for_tests(); }
    void TearDown() override { runtime::testing::reset_engine_for_tests(); }
};

}  // namespace ov_ffi::testing
