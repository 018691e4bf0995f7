/*
 * Tests the registry through which another thread asks a running photo grouping to pause or
 * cancel. GroupingGuard::begin registers a job, interrupt records a request for it, and check
 * reports that request as an error until the guard is gone. The registry is shared by all tests,
 * so each one ends with a reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"

namespace {

namespace pj = ov_ffi::photo_jobs;

class InterruptRegistry : public ::testing::Test {
protected:
    // Also clears the poisoned state, which would otherwise make begin fail in later tests.
    void TearDown() override { pj::testing::reset_interrupt_registry(); }
};

// An empty string stands for success, so one comparison covers both the outcome and its text.
std::string error_of(const ov_ffi::Outcome<>& r) { return r ? std::string() : r.error(); }

TEST_F(InterruptRegistry, InterruptWithoutARunningGroupingDoesNothing) {
    // The request comes before any run exists and is dropped, not kept for the run that starts
    // next.
    pj::interrupt("j", true);
    EXPECT_TRUE(pj::check("j").has_value());
    auto guard = pj::GroupingGuard::begin("j");
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(pj::check("j").has_value());
}

TEST_F(InterruptRegistry, TheLastRequestDecidesAndCheckNeverClears) {
    struct Case {
        bool first_paused;
        std::string_view expected;
    };
    for (const Case c : {Case{true, pj::kGroupingCancelled}, Case{false, pj::kGroupingPaused}}) {
        // The guard lives for one round, so the second round can register the same job without the
        // earlier request.
        auto guard = pj::GroupingGuard::begin("j");
        ASSERT_TRUE(guard.has_value());
        pj::interrupt("j", c.first_paused);
        pj::interrupt("j", !c.first_paused);
        EXPECT_EQ(error_of(pj::check("j")), c.expected);
        EXPECT_EQ(error_of(pj::check("j")), c.expected);
        EXPECT_TRUE(pj::check("other").has_value());
    }
}

TEST_F(InterruptRegistry, OneGroupingPerJobAndTheGuardRemovesIt) {
    {
        auto guard = pj::GroupingGuard::begin("j");
        ASSERT_TRUE(guard.has_value());
        auto second = pj::GroupingGuard::begin("j");
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), pj::kGroupingActive);
        // The move hands over the registration. The request made next ends with the scope too, so
        // the later run starts without it.
        auto moved = std::move(*guard);
        pj::interrupt("j", false);
    }
    pj::interrupt("j", false);  // no run: no effect on the next one
    auto next = pj::GroupingGuard::begin("j");
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(pj::check("j").has_value());
}

TEST_F(InterruptRegistry, APoisonedRegistryAnswersItsText) {
    auto guard = pj::GroupingGuard::begin("j");
    ASSERT_TRUE(guard.has_value());
    // Every check now fails, even for a job that never ran, and no new run can begin.
    pj::testing::poison_interrupt_registry();
    EXPECT_EQ(error_of(pj::check("j")), "poisoned lock: another task failed inside");
    EXPECT_EQ(error_of(pj::check("none")), "poisoned lock: another task failed inside");
    pj::interrupt("j", true);  // silently nothing
    auto again = pj::GroupingGuard::begin("k");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), pj::kRegistryPoisoned);
    EXPECT_EQ(pj::err(pj::RegistryPoisoned{}), pj::kRegistryPoisoned);
}

TEST_F(InterruptRegistry, InterruptsRaceChecks) {
    auto guard = pj::GroupingGuard::begin("j");
    ASSERT_TRUE(guard.has_value());
    std::atomic<bool> done{false};
    std::thread requests([&] {
        // Odd values of i cancel, so the last request, i = 999, decides the final state.
        for (int i = 0; i < 1000; ++i) pj::interrupt("j", i % 2 == 0);
        done.store(true);
    });
    int checks = 0;
    // At least one check even when the requests all land before the loop starts.
    do {
        // Success is allowed too, since a check may come before the first request.
        const auto r = pj::check("j");
        if (!r) {
            EXPECT_TRUE(r.error() == pj::kGroupingPaused || r.error() == pj::kGroupingCancelled);
        }
        ++checks;
    } while (!done.load());
    requests.join();
    EXPECT_EQ(error_of(pj::check("j")), pj::kGroupingCancelled);  // the 1000th request cancels
    EXPECT_GT(checks, 0);
}

}  // namespace
