/*
 * Builds two kinds of named channel on an Endpoint: method calls that each get an answer, and
 * streams of events. A stream opens with a "listen" call from the receiving side; the stream
 * handler on the other side is given an EventSink, whose events travel back as Reply messages
 * under the same channel name. Handlers live in the endpoint, so a channel object holds just its
 * endpoint and name.
 */
#include "platform/channel/channels.hpp"

namespace platform::channel {

MethodChannel::MethodChannel(Endpoint endpoint, std::string name)
    : endpoint_(std::move(endpoint)), name_(std::move(name)) {}

void MethodChannel::set_handler(MethodCallHandler handler) const {
    // Wrapped in the lambda below, an empty handler would look like a real one. Passing an empty
    // one on makes the endpoint drop its entry, so that calls are answered as not implemented.
    if (!handler) {
        endpoint_.set_handler(name_, {});
        return;
    }
    endpoint_.set_handler(name_, [handler = std::move(handler)](Message message, Responder responder) {
        auto* call = std::get_if<MethodCall>(&message);
        // A bare reply on a method channel is nobody's answer.
        if (!call) return responder.not_implemented();
        handler(*call, std::move(responder));
    });
}

void MethodChannel::invoke(std::string method, Value arguments, ReplyHandler on_reply) const {
    endpoint_.send(name_, MethodCall{std::move(method), std::move(arguments)}, std::move(on_reply));
}

void EventSink::success(Value event) const {
    if (endpoint_) endpoint_->send(name_, Reply::success(std::move(event)));
}

void EventSink::error(std::string code, std::optional<std::string> message, Value details) const {
    if (endpoint_) endpoint_->send(name_, Reply::error(std::move(code), std::move(message), std::move(details)));
}

void EventSink::end() const {
    // The end of a stream travels as a not-implemented reply, which listen() turns into on_end.
    if (endpoint_) endpoint_->send(name_, Reply::not_implemented());
}

EventChannel::EventChannel(Endpoint endpoint, std::string name)
    : endpoint_(std::move(endpoint)), name_(std::move(name)) {}

void EventChannel::set_stream_handler(std::weak_ptr<StreamHandler> handler) const {
    // The weak pointer keeps the endpoint's table from holding the stream handler alive. Once the
    // handler is gone, calls are answered as not implemented; the lock keeps it alive while a call
    // runs.
    endpoint_.set_handler(name_, [endpoint = endpoint_, name = name_, handler = std::move(handler)](
                                     Message message, Responder responder) {
        auto* call = std::get_if<MethodCall>(&message);
        auto strong = handler.lock();
        if (!call || !strong) return responder.not_implemented();
        std::optional<MethodError> refused;
        if (call->method == "listen")
            refused = strong->on_listen(call->arguments, EventSink(endpoint, name));
        else if (call->method == "cancel")
            refused = strong->on_cancel(call->arguments);
        else
            return responder.not_implemented();
        if (refused)
            responder.reply(Reply::error(std::move(refused->code), std::move(refused->message), std::move(refused->details)));
        else
            responder.success();
    });
}

void EventChannel::listen(Value arguments, Listener listener, ReplyHandler on_reply) const {
    // Registered before the call is sent, so that events sent from within on_listen already find
    // the listener.
    endpoint_.set_handler(name_, [listener = std::move(listener)](Message message, Responder) {
        const auto* reply = std::get_if<Reply>(&message);
        if (!reply) return;
        if (const auto* event = reply->result()) {
            if (listener.on_event) listener.on_event(*event);
        } else if (const auto* error = reply->error()) {
            if (listener.on_error) listener.on_error(*error);
        } else if (listener.on_end) {
            listener.on_end();
        }
    });
    endpoint_.send(name_, MethodCall{"listen", std::move(arguments)}, std::move(on_reply));
}

void EventChannel::cancel(Value arguments, ReplyHandler on_reply) const {
    // Removed first: events still queued look up their handler when they are delivered, so they no
    // longer reach the listener.
    endpoint_.set_handler(name_, {});
    endpoint_.send(name_, MethodCall{"cancel", std::move(arguments)}, std::move(on_reply));
}

}  // namespace platform::channel
