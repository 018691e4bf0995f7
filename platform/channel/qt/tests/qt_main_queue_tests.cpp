/*
 * Runs the queue under a real Qt event loop: one test posts from a worker thread and checks thread
 * and order, the other carries a method call whose reply comes from a second thread. The last
 * expected step quits the loop with 0, while a ten-second timer exits with 1, so a lost task fails
 * the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>
#include <vector>

#include "platform/channel/channels.hpp"
#include "platform/channel/qt_main_queue.hpp"

namespace pc = platform::channel;

namespace {

TEST(QtMainQueue, RunsPostsFromThreadsOnTheEventLoopInPostOrder) {
    pc::QtMainQueue queue;
    const auto main = std::this_thread::get_id();
    std::vector<int> seen;
    bool all_on_main = true;
    bool posted_inline = false;
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            queue.post([&, i] {
                all_on_main = all_on_main && std::this_thread::get_id() == main && queue.is_main_thread();
                seen.push_back(i);
                if (i == 999) QCoreApplication::quit();
            });
    });
    // After the join all 1000 tasks are queued and none has run, as the loop has not started. They
    // later run on this thread, so `seen` needs no lock.
    worker.join();
    // Run inline, this would find `seen` empty and set the flag; run in its turn, it finds 1000
    // entries.
    queue.post([&] { posted_inline = seen.empty(); });
    EXPECT_TRUE(seen.empty()) << "nothing runs before the loop does";
    QTimer::singleShot(10'000, [] { QCoreApplication::exit(1); });
    ASSERT_EQ(QCoreApplication::exec(), 0);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(all_on_main);
    EXPECT_TRUE(queue.is_main_thread());
    // Task 999 quits the loop, so the task posted after it may still be waiting; this delivers it
    // before the flag is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(posted_inline);
}

TEST(QtMainQueue, CarriesAMethodCallAndItsReply) {
    pc::QtMainQueue queue;
    pc::Messenger messenger(queue);
    messenger.set_through_codec(true);
    pc::MethodChannel native(messenger.native(), "test/echo");
    native.set_handler([](const pc::MethodCall& call, pc::Responder result) {
        // The thread outlives the handler, so it takes copies of the call and the responder.
        std::thread([call, result] { result.success(call.arguments); }).detach();
    });
    std::optional<pc::Reply> reply;
    pc::MethodChannel(messenger.ui(), "test/echo").invoke("echo", pc::Value("hello"), [&](pc::Reply r) {
        reply = std::move(r);
        QCoreApplication::quit();
    });
    QTimer::singleShot(10'000, [] { QCoreApplication::exit(1); });
    ASSERT_EQ(QCoreApplication::exec(), 0);
    ASSERT_TRUE(reply && reply->result());
    EXPECT_EQ(*reply->result(), pc::Value("hello"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
