#pragma once
// Method and event channels: named conversations on a messenger endpoint.
// Channel objects are light handles; a handler stays registered on the
// endpoint until it is replaced, so whatever a handler captures must cope
// with its owner being gone (hold it by std::weak_ptr).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/channel/messenger.hpp"

namespace platform::channel {

// The plugin-facing handler: the call and the function to answer it with,
// exactly once, from any thread (the answer is delivered on the main queue).
using MethodCallHandler = std::function<void(const MethodCall& call, Responder result)>;

class MethodChannel {
public:
    MethodChannel(Endpoint endpoint, std::string name);
    const std::string& name() const noexcept { return name_; }

    // Serves calls arriving from the other side; empty removes the handler.
    void set_handler(MethodCallHandler handler) const;
    // Calls a method on the other side; `on_reply` runs on the main thread.
    void invoke(std::string method, Value arguments, ReplyHandler on_reply = {}) const;

private:
    Endpoint endpoint_;
    std::string name_;
};

// Hands events to the listener on the other side. Copies share the stream;
// `end` closes it. From the main thread.
class EventSink {
public:
    EventSink() = default;
    void success(Value event) const;
    void error(std::string code, std::optional<std::string> message = std::nullopt, Value details = {}) const;
    void end() const;
    explicit operator bool() const noexcept { return endpoint_.has_value(); }

private:
    friend class EventChannel;
    EventSink(Endpoint endpoint, std::string name) : endpoint_(std::move(endpoint)), name_(std::move(name)) {}
    std::optional<Endpoint> endpoint_;
    std::string name_;
};

// The producing side of an event channel: asked on the main thread when the
// other side starts and stops listening. An error answer refuses.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual std::optional<MethodError> on_listen(const Value& arguments, EventSink sink) = 0;
    virtual std::optional<MethodError> on_cancel(const Value& arguments) = 0;
};

class EventChannel {
public:
    EventChannel(Endpoint endpoint, std::string name);
    const std::string& name() const noexcept { return name_; }

    // Producing side. The handler is held weakly; once it is gone, listen
    // and cancel are answered not implemented.
    void set_stream_handler(std::weak_ptr<StreamHandler> handler) const;

    // Listening side: starts listening (replacing an earlier listener);
    // events, errors and the end arrive on the main thread. `on_reply`
    // tells how the other side answered the listen call.
    struct Listener {
        std::function<void(Value event)> on_event;
        std::function<void(MethodError error)> on_error;
        std::function<void()> on_end;
    };
    void listen(Value arguments, Listener listener, ReplyHandler on_reply = {}) const;
    // Stops listening: events still in flight are dropped.
    void cancel(Value arguments = {}, ReplyHandler on_reply = {}) const;

private:
    Endpoint endpoint_;
    std::string name_;
};

}  // namespace platform::channel
