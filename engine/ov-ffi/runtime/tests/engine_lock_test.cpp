/*
 * Checks how an exception affects the lock around the shared engine: one that unwinds out of a
 * scope holding the lock poisons it, while one caught inside that scope, or thrown after release,
 * does not. The fixture initializes an engine in a temporary folder, and the tests take the lock
 * through take_engine or inside contained. A separate test checks the order of resumable scans.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using ov_ffi::testing::EngineTest;
using test_support::TempDir;

class EngineLockTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(initialize(dir_ / "engine.sqlite").has_value());
    }
    TempDir dir_;
};

TEST_F(EngineLockTest, AFailureThatUnwindsWhileHeldPoisonsTheLockForGood) {
    try {
        auto engine = take_engine();
        ASSERT_TRUE(engine.has_value());
        // Unwinding destroys the held engine while the exception is still in flight, and that is
        // what poisons the lock.
        throw std::runtime_error("fault in the middle of an operation");
    } catch (const std::runtime_error&) {}
    // Two attempts show that a refused take does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = take_engine();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "Engine lock poisoned");
    }
    auto init = initialize(dir_ / "engine.sqlite");
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error(), "Engine lock poisoned");
}

TEST_F(EngineLockTest, AFailureCaughtInsideTheOperationOrAfterReleaseDoesNotPoison) {
    {
        auto engine = take_engine();
        ASSERT_TRUE(engine.has_value());
        try {
            throw std::runtime_error("handled where it happened");
        } catch (const std::runtime_error&) {}
    }
    try {
        { auto engine = take_engine(); }
        throw std::runtime_error("after the lock was released");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(take_engine().has_value());
}

TEST_F(EngineLockTest, ContainedOperationsAnswerThePoisonedTextInsteadOfThrowing) {
    auto answer = contained([]() -> Outcome<int> {
        auto engine = take_engine();
        if (!engine) return std::unexpected(engine.error());
        throw std::logic_error("internal fault");
    });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Engine lock poisoned");

    // Clears the poison, so the next fault, thrown without the lock held, gets the general text
    // instead.
    testing::reset_engine_for_tests();
    auto outside = contained([]() -> Outcome<int> { throw std::bad_alloc(); });
    EXPECT_EQ(outside.error(), "Internal engine failure");
}

TEST(ResumableOrder, NewestFirstStableWithUnusableTimesAsZero) {
    using nlohmann::json;
    std::vector<json> records = {
        {{"jobId", "A"}, {"updatedMs", 5}},   {{"jobId", "B"}, {"updatedMs", 9}},
        {{"jobId", "C"}, {"updatedMs", 9}},   {{"jobId", "D"}},
        {{"jobId", "E"}, {"updatedMs", -3}},  {{"jobId", "F"}, {"updatedMs", "12"}},
        {{"jobId", "G"}, {"updatedMs", 7.5}}, {{"jobId", "H"}, {"updatedMs", 0}},
        {{"jobId", "I"}, {"updatedMs", 1u}},
    };
    // Descending times give B and C (9, input order kept), A (5), I (1); the missing, negative,
    // text, fractional and zero times of D to H count as 0 and keep their order.
    order_resumable_scans(records);
    std::string order;
    for (const auto& r : records) order += r["jobId"].get<std::string>();
    EXPECT_EQ(order, "BCAIDEFGH");
}

}  // namespace
}  // namespace ov_ffi::runtime
