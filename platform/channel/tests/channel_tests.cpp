/*
 * Checks how calls, replies and events travel between the two ends of one Messenger, and how the
 * two queues order their work. The channel tests share a fixture whose queue runs posted work only
 * when the test pumps it, so a test can look at the state before and after delivery. The usual
 * path is invoke, pump, handler, responder, reply callback, all on the test's thread unless a
 * handler starts its own. The queue tests stand alone and use real threads to check ordering,
 * shutdown and release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel/channels.hpp"
#include "platform/channel/serial_queue.hpp"

namespace pc = platform::channel;
using pc::Value;

namespace {

// Member order matters: the messenger is built on the queue and both channels on the messenger, so
// they are also destroyed in the reverse order. The two channels share one name, which is what
// pairs the ui calls with the native handler.
struct Channels : testing::Test {
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::MethodChannel native{messenger.native(), "test/methods"};
    pc::MethodChannel ui{messenger.ui(), "test/methods"};

    // Makes one call from the ui end and pumps until its reply arrives. The result stays empty if
    // the wait ends without one, which is why some tests check it before looking inside.
    std::optional<pc::Reply> call(const std::string& method, Value arguments = {}) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) {
            EXPECT_FALSE(reply) << "a second reply";
            reply = std::move(r);
        });
        queue.run_until([&] { return reply.has_value(); });
        // The extra pump gives a second reply the chance to reach the callback while the local it
        // writes to still exists.
        queue.run_pending();
        return reply;
    }
};

TEST_F(Channels, DeliversCallsAndRepliesOnlyThroughTheMainQueue) {
    std::vector<std::string> order;
    native.set_handler([&](const pc::MethodCall& c, pc::Responder r) {
        order.push_back("handler " + c.method);
        r.success(c.arguments);
        order.push_back("replied");
    });
    bool answered = false;
    ui.invoke("echo", Value(5), [&](pc::Reply reply) {
        order.push_back("reply");
        EXPECT_EQ(*reply.result(), Value(5));
        answered = true;
    });
    EXPECT_TRUE(order.empty()) << "nothing runs inline";
    EXPECT_EQ(queue.pending(), 1u);
    // One pump covers the whole exchange: the handler runs first, and the reply it causes is
    // posted and run in the same call. "replied" comes before "reply" in the order because
    // answering does not run the caller's callback inline.
    queue.run_pending();
    EXPECT_TRUE(answered);
    EXPECT_EQ(order, (std::vector<std::string>{"handler echo", "replied", "reply"}));
}

// Each method name picks one way a handler can treat its responder: answer twice, never answer,
// answer from another thread, or decline. The caller must see a single reply in every case.
TEST_F(Channels, EveryCallGetsExactlyOneReply) {
    native.set_handler([](const pc::MethodCall& c, pc::Responder r) {
        if (c.method == "twice") {
            r.success(Value(1));
            r.error("late");
        } else if (c.method == "drop") {
            // never answered
        } else if (c.method == "thread") {
            // The responder is copied into the thread, so it outlives the handler's return. The
            // call helper waits for the reply, since it may be posted after the first pump has
            // found nothing to do.
            std::thread([r] { r.success(Value("from a worker")); }).detach();
        } else {
            r.not_implemented();
        }
    });
    EXPECT_EQ(call("twice"), pc::Reply::success(Value(1)));
    // The handler returns without answering, so the last responder goes away unused and the caller
    // gets an error with a fixed code instead of waiting on.
    auto dropped = call("drop");
    ASSERT_TRUE(dropped && dropped->is_error());
    EXPECT_EQ(dropped->error()->code, pc::reply_dropped_code);
    EXPECT_EQ(call("thread"), pc::Reply::success(Value("from a worker")));
    EXPECT_TRUE(call("other")->is_not_implemented());

    pc::MethodChannel nobody(messenger.ui(), "test/nobody");
    std::optional<pc::Reply> reply;
    nobody.invoke("m", {}, [&](pc::Reply r) { reply = std::move(r); });
    queue.run_pending();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_not_implemented()) << "a channel without a handler";
}

TEST_F(Channels, TheCodecSwitchShowsWhatSurvivesTheBytes) {
    native.set_handler([](const pc::MethodCall& c, pc::Responder r) {
        // A lone 0xff byte is never valid UTF-8, so here the call passes and it is the reply that
        // cannot be encoded.
        if (c.method == "bad reply") return r.success(Value(std::string("\xff")));
        r.success(c.arguments);
    });
    messenger.set_through_codec(true);
    auto widened = call("echo", Value::int64(5));
    ASSERT_TRUE(widened && widened->result());
    EXPECT_EQ(widened->result()->kind(), pc::Kind::int32) << "an int64 that fits travels in 32 bits";

    // 0xc3 opens a two-byte sequence that never finishes. This time the arguments fail, and the
    // caller still learns of it through an ordinary error reply.
    auto bad_call = call("echo", Value(std::string("\xc3")));
    ASSERT_TRUE(bad_call && bad_call->is_error());
    EXPECT_EQ(bad_call->error()->code, pc::codec_error_code);
    EXPECT_EQ(bad_call->error()->message, "text is not UTF-8");

    auto bad_reply = call("bad reply");
    ASSERT_TRUE(bad_reply && bad_reply->is_error());
    EXPECT_EQ(bad_reply->error()->code, pc::codec_error_code);

    messenger.set_through_codec(false);
    auto kept = call("echo", Value::int64(5));
    EXPECT_EQ(kept->result()->kind(), pc::Kind::int64) << "without the switch values pass as they are";
}

// Keeps the sink it is given so that the test can send events whenever it likes, and counts both
// callbacks. Returning no error accepts the request.
struct Producer : pc::StreamHandler {
    std::optional<pc::EventSink> sink;
    int listens = 0;
    int cancels = 0;
    std::optional<pc::MethodError> on_listen(const Value&, pc::EventSink s) override {
        ++listens;
        sink = std::move(s);
        return std::nullopt;
    }
    std::optional<pc::MethodError> on_cancel(const Value&) override {
        ++cancels;
        sink.reset();
        return std::nullopt;
    }
};

TEST_F(Channels, EventsReachTheListenerInOrderUntilItCancels) {
    for (bool codec : {false, true}) {
        SCOPED_TRACE(codec ? "through the codec" : "as values");
        messenger.set_through_codec(codec);
        auto producer = std::make_shared<Producer>();
        // The channel object is a temporary, so the registration has to live in the messenger and
        // not in the channel.
        pc::EventChannel(messenger.native(), "test/events").set_stream_handler(producer);
        pc::EventChannel listener(messenger.ui(), "test/events");
        std::vector<Value> events;
        std::vector<std::string> errors;
        bool ended = false;
        std::optional<pc::Reply> listened;
        listener.listen({}, {[&](Value v) { events.push_back(std::move(v)); },
                             [&](pc::MethodError e) { errors.push_back(e.code); }, [&] { ended = true; }},
                        [&](pc::Reply r) { listened = std::move(r); });
        // on_listen runs from the queue, so the producer has no sink until this pump.
        queue.run_pending();
        ASSERT_EQ(producer->listens, 1);
        ASSERT_TRUE(listened && listened->is_success());
        for (int i = 0; i < 100; ++i) producer->sink->success(Value(i));
        producer->sink->error("e", "m");
        producer->sink->end();
        queue.run_pending();
        ASSERT_EQ(events.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)], Value(i));
        EXPECT_EQ(errors, std::vector<std::string>{"e"});
        EXPECT_TRUE(ended);

        // on_cancel resets the producer's own sink, so a copy is needed to go on sending after the
        // cancel.
        auto kept = *producer->sink;
        kept.success(Value("in flight"));
        listener.cancel();
        queue.run_pending();
        EXPECT_EQ(producer->cancels, 1);
        kept.success(Value("after"));
        queue.run_pending();
        EXPECT_EQ(events.size(), 100u) << "events in flight or after the cancel are dropped";

        // This drops the test's only owning pointer to the producer, so the next listen finds no
        // handler.
        producer.reset();
        std::optional<pc::Reply> gone;
        listener.listen({}, {}, [&](pc::Reply r) { gone = std::move(r); });
        queue.run_pending();
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->is_not_implemented()) << "the stream handler is held weakly";
        listener.cancel();
        queue.run_pending();
    }
}

// Four threads post 500 tasks each, 2000 in all. The tasks themselves run on the test's thread
// after the joins, so the vector needs no lock. Only the order within each thread is checked; how
// the threads interleave is left open.
TEST(PumpedQueue, RunsPostsFromManyThreadsInPostOrderPerThread) {
    pc::PumpedQueue queue;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) queue.post([&, t, i] { seen.emplace_back(t, i); });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(queue.run_pending(), 2000u);
    std::vector<int> next(4, 0);
    for (auto [t, i] : seen) EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    // A condition that never holds must end in false once the time limit passes.
    EXPECT_FALSE(queue.run_until([] { return false; }, std::chrono::milliseconds(1)));
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    std::string name;
    {
        // The inner block ends the queue's life before the checks: its destructor waits for the
        // tasks, so the plain containers can then be read without a lock.
        pc::SerialQueue queue("orvane.mac.filesystem");
        for (int i = 0; i < 200; ++i)
            queue.post([&, i] {
                // fetch_add returns the count before the addition, so anything but 0 means another
                // task is still inside.
                if (running.fetch_add(1) != 0) overlapped = true;
                seen.push_back(i);
                threads.insert(std::this_thread::get_id());
                if (i == 0) {
                    // Linux limits a thread name to 15 characters plus the terminator, so the
                    // expected name is the first 15 characters of the one given.
                    char buffer[16] = {};
                    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                    name = buffer;
                }
                running.fetch_sub(1);
            });
    }  // waits for the queued tasks
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(name, "orvane.mac.file");
}

// The first task owns a reference, so the queue may be destroyed on its own thread, where waiting
// for that thread to finish would mean waiting for itself. Which side lets go last depends on
// timing, and both outcomes must work.
TEST(SerialQueue, MayBeReleasedByItsOwnTask) {
    auto queue = std::make_shared<pc::SerialQueue>("orvane.secrets");
    std::atomic<bool> after{false};
    std::atomic<bool> done{false};
    queue->post([q = queue]() mutable { q.reset(); });
    queue->post([&] {
        after = true;
        done = true;
    });
    queue.reset();  // the first task may now hold the last reference
    // With the queue handle gone there is nothing to join, so the test polls the flag that the
    // second task sets last.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a busy machine
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(after) << "tasks queued behind the release still run";
}

}  // namespace
