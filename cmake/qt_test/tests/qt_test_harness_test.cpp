// The test harness's own waits: a task that outlives its wait must not write
// into the stack of the test that gave up on it.
#include <tarnwell/qt_test.hpp>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

using namespace std::chrono_literals;
namespace qt_test = tarnwell::qt_test;

// The shared flag lives in the coroutine's own frame, so it stays valid after the caller has given
// up.
QCoro::Task<int> late_value(std::shared_ptr<bool> finished) {
    co_await QCoro::sleepFor(150ms);
    *finished = true;
    co_return 42;
}

// Kept out of line so that the wait's frame is released on return and the next call can occupy
// that stack. The 10 ms bound ends well before the task's 150 ms sleep.
template <class Wait>
[[gnu::noinline]] bool gives_up(Wait wait, std::shared_ptr<bool> finished) {
    try {
        wait(late_value(std::move(finished)), 10ms);
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

// Lies where the abandoned wait's frame was while the task ends.
[[gnu::noinline]] bool stack_survives_the_late_end(const std::shared_ptr<bool>& finished) {
    std::array<unsigned char, 16384> guard;
    std::fill(guard.begin(), guard.end(), 0xA5);
    const bool ended = qt_test::run_until([&] { return *finished; }, 60s);  // a busy machine
    // The flag turns true before co_return, so finishing steps still queued must run before the
    // bytes are compared.
    qt_test::drain_events();
    const bool intact = std::all_of(guard.begin(), guard.end(), [](unsigned char b) { return b == 0xA5; });
    return ended && intact;
}

TEST(QtTestHarness, ATaskThatOutlivesATimedOutWaitEndsWithoutTouchingTheCallersStack) {
    // The waits are templates, which cannot be passed by name to a deduced parameter, so lambdas
    // fix the type.
    const auto by_polling = [](QCoro::Task<int>&& task, std::chrono::milliseconds timeout) {
        return qt_test::wait_for(std::move(task), timeout);
    };
    const auto in_a_loop = [](QCoro::Task<int>&& task, std::chrono::milliseconds timeout) {
        return qt_test::wait_in_loop(std::move(task), timeout);
    };
    for (const bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "wait_for" : "wait_in_loop");
        auto finished = std::make_shared<bool>(false);
        const bool timed_out = polling ? gives_up(by_polling, finished) : gives_up(in_a_loop, finished);
        ASSERT_TRUE(timed_out);
        EXPECT_TRUE(stack_survives_the_late_end(finished));
    }
}

TEST(QtTestHarness, AWaitReturnsTheTasksValueOrRethrowsItsError) {
    auto finished = std::make_shared<bool>(false);
    EXPECT_EQ(qt_test::wait_for(late_value(finished)), 42);
    EXPECT_TRUE(*finished);
    const auto failing = []() -> QCoro::Task<int> {
        co_await QCoro::sleepFor(1ms);
        throw std::logic_error("broken");
    };
    // The task throws after suspending, while the nested loop runs. A timeout would throw
    // std::runtime_error, which this expectation does not accept.
    EXPECT_THROW(qt_test::wait_in_loop(failing()), std::logic_error);
}

}  // namespace
