/*
 * Tests of completers, delays, broadcasts and detached tasks, run against the Qt event loop.
 * Resumptions are queued there, so a check made before wait_for, drain_events or run_until shows
 * what happened synchronously, and one made after shows the outcome. Where exact milliseconds
 * matter, a ManualClock is moved by hand.
 */
#include "platform/ui/async.hpp"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwell/qt_test.hpp"

namespace platform::ui {
namespace {

using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::wait_for;
using namespace std::chrono_literals;

// The completer is taken by value, so the coroutine holds its own copy, which shares its state
// with the test's. The trace is only pointed to and must outlive the task.
Task<int> await_traced(Completer<int> completer, std::vector<std::string>* trace) {
    trace->push_back("before");
    const int value = co_await completer;
    trace->push_back("after");
    co_return value;
}

TEST(Completer, AnAwaitedValueYieldsFirstEvenWhenAlreadyThere) {
    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "completed before the await" : "completed after the await");
        Completer<int> completer;
        std::vector<std::string> trace;
        if (early) completer.complete(7);
        auto task = await_traced(completer, &trace);
        // the coroutine ran up to its await and stopped there, either way
        EXPECT_EQ(trace, std::vector<std::string>{"before"});
        if (!early) completer.complete(7);
        // Completing does not resume the waiter inside the call; "after" appears only once
        // wait_for lets the event loop run.
        EXPECT_EQ(trace, std::vector<std::string>{"before"});
        EXPECT_EQ(wait_for(std::move(task)), 7);
        EXPECT_EQ(trace, (std::vector<std::string>{"before", "after"}));
    }
}

TEST(Completer, TheFirstCompletionCountsAndAFailureIsRethrown) {
    Completer<int> value;
    EXPECT_TRUE(value.complete(1));
    // Later completions are refused with false, whether they bring a value or a failure, and leave
    // the first result alone.
    EXPECT_FALSE(value.complete(2));
    EXPECT_FALSE(value.fail_with(std::runtime_error("late")));
    EXPECT_EQ(wait_for(value.future()), 1);

    Completer<int> failed;
    EXPECT_TRUE(failed.fail_with(std::runtime_error("refused")));
    EXPECT_FALSE(failed.complete(3));
    try {
        wait_for(failed.future());
        // Reached only if wait_for returns normally, which would mean the failure was lost.
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
}

TEST(Completer, EveryWaiterGetsTheValue) {
    Completer<std::string> completer;
    auto a = completer.future();
    auto b = completer.future();
    // The string is too long for the usual in-place storage, so if the first waiter moved it out,
    // the second would be left with an empty one.
    completer.complete(std::string(64, 'x'));
    EXPECT_EQ(wait_for(std::move(a)), std::string(64, 'x'));
    EXPECT_EQ(wait_for(std::move(b)), std::string(64, 'x'));
}

Task<bool> resumed_on_main(Completer<> completer) {
    co_await completer;
    co_return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(Completer, ACompletionFromAnotherThreadResumesOnTheMainThread) {
    Completer<> completer;
    auto task = resumed_on_main(completer);
    // The join ensures that the completion is over before the main thread waits, so the resumption
    // must have been handed across threads.
    std::thread([completer]() mutable { completer.complete(); }).join();
    EXPECT_TRUE(wait_for(std::move(task)));
}

Task<> delayed(ManualClock* clock, std::chrono::milliseconds by, std::vector<int>* done, int tag) {
    co_await delay(by, *clock);
    done->push_back(tag);
}

TEST(Delay, EndsOnlyWhenItsTimeHasPassedOnTheClock) {
    ManualClock clock;
    std::vector<int> done;
    // The longer delay starts first, so the final order 1, 2 comes from the due times and not from
    // the order of starting.
    auto late = delayed(&clock, 100ms, &done, 2);
    auto early = delayed(&clock, 30ms, &done, 1);
    // The steps stop just short of each due time and then reach it: 29 and 30 ms for the first, 99
    // and 100 ms for the second.
    clock.advance(29ms);
    drain_events();
    EXPECT_TRUE(done.empty());
    clock.advance(1ms);
    drain_events();
    EXPECT_EQ(done, std::vector<int>{1});
    clock.advance(69ms);
    drain_events();
    EXPECT_EQ(done, std::vector<int>{1});
    clock.advance(1ms);
    drain_events();
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    // No entry stays behind on the clock once both delays have ended.
    EXPECT_EQ(clock.pending(), 0u);
}

Task<> after_zero_delay(std::vector<int>* out) {
    co_await delay(0ms);
    out->push_back(1);
}

TEST(Delay, OnTheSystemClockAZeroDelayStillYields) {
    std::vector<int> done;
    auto task = after_zero_delay(&done);
    // Even a delay of zero suspends the coroutine, so nothing is recorded before the loop runs.
    EXPECT_TRUE(done.empty());
    wait_for(std::move(task));
    EXPECT_EQ(done, std::vector<int>{1});
}

TEST(Broadcast, EveryListenerGetsEachValueAndNoneAfterCancel) {
    Broadcast<int> stream;
    std::vector<bool> active;
    // Reports only the changes between no listener and some: true at the first listen, false at
    // the last cancel. The second listen and the first cancel add nothing.
    stream.on_active([&](bool on) { active.push_back(on); });
    std::vector<int> a, b;
    auto first = stream.listen([&](const int& v) { a.push_back(v); });
    auto second = stream.listen([&](const int& v) { b.push_back(v); });
    stream.add(1);
    first.cancel();
    stream.add(2);
    second.cancel();
    stream.add(3);
    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_EQ(b, (std::vector<int>{1, 2}));
    EXPECT_EQ(active, (std::vector<bool>{true, false}));
    EXPECT_EQ(stream.listeners(), 0u);
}

TEST(Broadcast, AListenerCancelledDuringDeliveryMissesThatValue) {
    Broadcast<int> stream;
    std::vector<int> got;
    // Declared ahead of its listener because the first callback has to capture it.
    Subscription later;
    std::vector<std::string> errors;
    auto first = stream.listen([&](const int&) { later.cancel(); },
                               [&](std::exception_ptr e) { errors.push_back(describe(e)); });
    later = stream.listen([&](const int& v) { got.push_back(v); });
    // The first listener is called first and cancels the second in the middle of the delivery, so
    // the second must miss even this value.
    stream.add(1);
    EXPECT_TRUE(got.empty());
    stream.add_error(std::make_exception_ptr(std::runtime_error("stream broke")));
    EXPECT_EQ(errors, std::vector<std::string>{"stream broke"});
    // a subscription that outlives its stream cancels harmlessly
    auto orphan = std::make_unique<Broadcast<int>>();
    Subscription kept = orphan->listen([](const int&) {});
    // The stream is destroyed while a subscription to it is still held.
    orphan.reset();
    kept.cancel();
    EXPECT_FALSE(kept.active());
}

Task<> failing(Completer<> go) {
    co_await go;
    throw std::runtime_error("detached work failed");
}
Task<> succeeding(Completer<> go, bool* ran) {
    co_await go;
    *ran = true;
}

TEST(Detach, AFailureReachesTheSinkAndSuccessStaysQuiet) {
    std::vector<std::string> reported;
    // The sink writes to a local list by reference, so the test must not end before both detached
    // tasks have finished.
    const ErrorSink sink = [&](std::exception_ptr e) { reported.push_back(describe(e)); };
    Completer<> go;
    bool ran = false;
    detach(failing(go), sink);
    detach(succeeding(go, &ran), sink);
    // Both tasks are still waiting on go, so there is nothing to report yet.
    EXPECT_TRUE(reported.empty());
    go.complete();
    // Waiting for both outcomes ensures that the successful task really ran before the single
    // report is checked.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return ran && !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<std::string>{"detached work failed"});
}

}  // namespace
}  // namespace platform::ui
