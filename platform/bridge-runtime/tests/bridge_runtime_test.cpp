/*
 * Checks the bridge runtime through raw blocks passed as pointer and length, messages posted to
 * ports, and jobs queued on a worker pool. `bytes` builds a block that `post` takes over and hands
 * to the handler opened in `PortRegistry`, as long as a runtime is bound. The number of bound
 * runtimes belongs to the whole process, so the posting cases start from a fixture that sets it to
 * one, and the unbound case runs in a child process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/bridge_runtime/bridge_runtime.hpp"

namespace platform::bridge_runtime {
namespace {

TEST(TransferBuffer, NewIsZeroFilledAndResizeZeroesOnlyTheAddedTail) {
    std::uint8_t* block = ov_bridge_buffer_new(16);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;
    // The 0xAB fill tells kept bytes from added ones: after growth 0 to 15 must still hold it and
    // 16 to 4095 must be zero.
    std::memset(block, 0xAB, 16);
    block = ov_bridge_buffer_resize(block, 16, 4096);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0xAB) << i;
    for (int i = 16; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
    block = ov_bridge_buffer_resize(block, 4096, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[7], 0xAB);
    ov_bridge_buffer_free(block, 8);
}

TEST(TransferBuffer, NegativeLengthsGiveNoBlockAndLeaveTheOldOneAlone) {
    EXPECT_EQ(ov_bridge_buffer_new(-1), nullptr);
    std::uint8_t* block = ov_bridge_buffer_new(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ov_bridge_buffer_resize(block, 0, -5), nullptr);
    // The refused resize did not release the block, so it is freed here with its old length.
    ov_bridge_buffer_free(block, 0);
    EXPECT_EQ(ov_bridge_init_ui_runtime(nullptr), 0);
}

std::uint8_t* bytes(std::initializer_list<std::uint8_t> values) {
    std::uint8_t* block = allocate(values.size());
    std::copy(values.begin(), values.end(), block);
    return block;
}

// The post state is process-wide: each case leaves one runtime bound.
class Posting : public ::testing::Test {
protected:
    // Unbinds down to zero before binding once, so a count of 2 left by an earlier case becomes 0
    // and then 1.
    void SetUp() override {
        while (bound_runtimes() > 0) ov_bridge_shutdown_callback();
        ov_bridge_store_post(&PortRegistry::post);
    }
};

TEST_F(Posting, AMessageReachesItsPortOnceAndAClosedPortRefusesIt) {
    std::vector<std::uint8_t> got;
    const std::int64_t port =
        PortRegistry::open([&](std::span<const std::uint8_t> m) { got.assign(m.begin(), m.end()); });
    EXPECT_TRUE(post(port, bytes({0, 7, 9}), 3));
    // Read without waiting, because the handler runs before `post` returns.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 7, 9}));
    // single use: the second message to the same port is not delivered (and is freed)
    EXPECT_FALSE(post(port, bytes({1}), 1));

    const std::int64_t closed = PortRegistry::open([&](std::span<const std::uint8_t>) { FAIL(); });
    PortRegistry::close(closed);
    EXPECT_FALSE(post(closed, bytes({1}), 1));
}

TEST_F(Posting, AfterTheLastRuntimeEndsPostsAreDiscardedAsDelivered) {
    ov_bridge_store_post(&PortRegistry::post);  // a second runtime
    int delivered = 0;
    const std::int64_t a = PortRegistry::open([&](std::span<const std::uint8_t>) { ++delivered; });
    ov_bridge_shutdown_callback();  // one of two ended: posting still works
    EXPECT_TRUE(post(a, bytes({0}), 1));
    EXPECT_EQ(delivered, 1);

    const std::int64_t b = PortRegistry::open([&](std::span<const std::uint8_t>) { ++delivered; });
    ov_bridge_shutdown_callback();
    const std::size_t before = discarded_posts();
    EXPECT_TRUE(post(b, bytes({0}), 1));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(discarded_posts(), before + 1);
    ov_bridge_shutdown_callback();  // unmatched: stays at zero
    EXPECT_EQ(bound_runtimes(), 0u);
    // The handler of `b` never ran and refers to the local `delivered`, so the port is closed
    // before that goes away.
    PortRegistry::close(b);
    ov_bridge_store_post(&PortRegistry::post);
}

TEST(PostingUnbound, WithoutARegisteredOperationNothingIsDelivered) {
    // a fresh process of its own: nothing has registered a posting operation there
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the outcome: 0 when `post` refuses, 1 when it reports success, 3 when
    // the handler runs.
    EXPECT_EXIT(
        {
            const std::int64_t port = PortRegistry::open([](std::span<const std::uint8_t>) { std::_Exit(3); });
            std::_Exit(post(port, bytes({0}), 1) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Pool, OneThreadRunsJobsInQueueOrderAndSurvivesAThrowingJob) {
    WorkerPool& pool = WorkerPool::create(1);
    EXPECT_EQ(pool.threads(), 1u);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        if (i == 10) {
            ASSERT_TRUE(pool.submit([] { throw std::runtime_error("job fault"); }));
        }
        ASSERT_TRUE(pool.submit([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            // Notifying under the mutex keeps the waiter from returning and destroying `done`
            // while this call is in progress.
            done.notify_all();
        }));
    }
    std::unique_lock lock(mutex);
    // The throwing job adds no entry, so 50 are still expected; the predicate also covers jobs
    // that all finished before the wait began.
    done.wait(lock, [&] { return order.size() == 50; });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(Pool, ConfiguredProcessorsIsTheSystemsFigure) {
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 when it cannot tell, which counts as one processor.
    EXPECT_EQ(configured_processors(), static_cast<std::size_t>(n < 1 ? 1 : n));
    WorkerPool& pool = WorkerPool::create(0);  // never fewer than one
    EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace platform::bridge_runtime
