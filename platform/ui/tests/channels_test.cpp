/*
 * Runs both ends of the platform channels in one process, the native side and the UI side of a
 * single Messenger fed by a Qt main queue. Method calls go from a client to a native handler and
 * come back as a value or an exception; events go from a native sink to the listeners of a stream.
 * Answers and events arrive only as the event loop turns, so each test waits or drains before it
 * checks a result.
 */
#include "platform/ui/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "tarnwell/qt_test.hpp"

namespace platform::ui {
namespace {

using channel::Value;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::wait_for;

class Channels : public ::testing::Test {
protected:
    // Declared before the messenger, which is built from it: members are constructed in this order
    // and destroyed in reverse.
    channel::QtMainQueue queue;
    channel::Messenger messenger{queue};
};

// The client and the trace are pointers into the caller, so both must outlive the task; the method
// name is taken by value, so the coroutine keeps its own. The body runs to its first co_await
// without being waited for, which is why the caller finds "sent" but not yet "answered".
Task<Value> traced_invoke(const MethodChannelClient* client, std::string method, std::vector<std::string>* trace) {
    trace->push_back("sent");
    Value result = co_await client->invoke(std::move(method), Value("arg"));
    trace->push_back("answered");
    co_return result;
}

TEST_F(Channels, AResultErrorAndNotImplementedEachArriveAsTheirOwnOutcome) {
    channel::MethodChannel native(messenger.native(), "orvane/native");
    native.set_handler([](const channel::MethodCall& call, channel::Responder responder) {
        if (call.method == "echo") responder.success(call.arguments);
        else if (call.method == "refuse") responder.error("invalid_path", std::string("The path is not allowed."));
        else responder.not_implemented();
    });
    MethodChannelClient client(messenger.ui(), "orvane/native");

    std::vector<std::string> trace;
    auto task = traced_invoke(&client, "echo", &trace);
    EXPECT_EQ(trace, std::vector<std::string>{"sent"});
    EXPECT_EQ(wait_for(std::move(task)), Value("arg"));
    EXPECT_EQ(trace, (std::vector<std::string>{"sent", "answered"}));

    try {
        wait_for(client.invoke("refuse"));
        // Reached only if the call returned a value; an error leaves the try block through the
        // throw in wait_for.
        FAIL() << "no error";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code, "invalid_path");
        EXPECT_EQ(e.message, "The path is not allowed.");
    }
    try {
        wait_for(client.invoke("unknown"));
        FAIL() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.method, "unknown");
        EXPECT_EQ(e.channel, "orvane/native");
    }
    // a channel nobody serves answers not implemented as well
    MethodChannelClient nobody(messenger.ui(), "orvane/nobody");
    EXPECT_THROW(wait_for(nobody.invoke("any")), NotImplementedError);
}

// Keeps the sink it is given, so that the test can send events from outside the handler.
class Producer : public channel::StreamHandler {
public:
    std::optional<channel::MethodError> on_listen(const Value&, channel::EventSink s) override {
        ++listens;
        sink = s;
        return std::nullopt;
    }
    std::optional<channel::MethodError> on_cancel(const Value&) override {
        ++cancels;
        sink = {};
        return std::nullopt;
    }
    channel::EventSink sink;
    int listens = 0;
    int cancels = 0;
};

TEST_F(Channels, TwoListenersGetEachEventAndNoneAfterCancel) {
    auto producer = std::make_shared<Producer>();
    channel::EventChannel native(messenger.native(), "orvane/events");
    native.set_stream_handler(producer);
    EventStream stream(messenger.ui(), "orvane/events");

    std::vector<Value> a, b;
    std::vector<std::string> errors;
    auto first = stream.listen([&](const Value& v) { a.push_back(v); });
    auto second = stream.listen([&](const Value& v) { b.push_back(v); },
                                [&](std::exception_ptr e) { errors.push_back(describe(e)); });
    // The listen request reaches the producer through the queue, so its sink is still empty right
    // after listen().
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return static_cast<bool>(producer->sink); }));
    EXPECT_EQ(producer->listens, 1);  // one channel listener serves both

    producer->sink.success(Value(1));
    producer->sink.error("native_error", std::string("disk gone"));
    // The error was sent after the value, so once it has arrived the value is expected in both
    // lists too.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return !errors.empty(); }));
    EXPECT_EQ(a, std::vector<Value>{Value(1)});
    EXPECT_EQ(b, std::vector<Value>{Value(1)});
    EXPECT_EQ(errors, std::vector<std::string>{"native_error: disk gone"});

    first.cancel();
    producer->sink.success(Value(2));
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return b.size() == 2; }));
    EXPECT_EQ(a.size(), 1u);

    // A copy, since on_cancel empties the producer's own sink; the late event below goes out
    // through it.
    auto sink = producer->sink;
    second.cancel();
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return producer->cancels == 1; }));
    sink.success(Value(3));
    drain_events();
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(stream.listeners(), 0u);
}

}  // namespace
}  // namespace platform::ui
