/*
 * Turns the callbacks of platform channels into awaitable results and broadcast events. A method
 * call completes one future from its reply. An EventStream opens its channel when its broadcast
 * becomes active and cancels it when the broadcast becomes inactive, passing events and errors on
 * to the listeners. Its state sits in a shared block that the callbacks hold weakly, so a late
 * callback finds nothing once the stream is gone.
 */
#include "platform/ui/channels.hpp"

#include <utility>

namespace platform::ui {

namespace {
std::string what_of(const std::string& code, const std::optional<std::string>& message) {
    return message ? code + ": " + *message : code;
}
}  // namespace

// The base class is built before the members, so what_of() still reads the code and message before
// they are moved from.
PlatformException::PlatformException(std::string c, std::optional<std::string> m, channel::Value d)
    : std::runtime_error(what_of(c, m)), code(std::move(c)), message(std::move(m)), details(std::move(d)) {}

NotImplementedError::NotImplementedError(std::string c, std::string m)
    : std::runtime_error("not implemented: " + m + " on " + c), channel(std::move(c)), method(std::move(m)) {}

MethodChannelClient::MethodChannelClient(channel::Endpoint endpoint, std::string name)
    : channel_(std::move(endpoint), std::move(name)) {}

Task<channel::Value> MethodChannelClient::invoke(std::string method, channel::Value arguments) const {
    // The reply callback keeps its own copy of the completer, so the call can still be answered
    // after this function has returned its future.
    Completer<channel::Value> done;
    channel_.invoke(method, std::move(arguments),
                    [done, name = channel_.name(), method](channel::Reply reply) mutable {
                        if (channel::Value* result = reply.result()) {
                            done.complete(std::move(*result));
                        } else if (const channel::MethodError* error = reply.error()) {
                            done.fail_with(PlatformException(error->code, error->message, error->details));
                        } else {
                            // A reply with neither a result nor an error means that the other side
                            // has no such method; the name and method were copied for this
                            // message.
                            done.fail_with(NotImplementedError(name, method));
                        }
                    });
    return done.future();
}

struct EventStream::Shared {
    channel::EventChannel channel;
    channel::Value arguments;
    Broadcast<channel::Value> events;
    bool listening = false;

    // the channel's callbacks hold the stream weakly: events after it went are dropped
    static void fail(const std::weak_ptr<Shared>& weak, std::exception_ptr error) {
        if (auto shared = weak.lock()) shared->events.add_error(std::move(error));
    }
    static void activate(const std::weak_ptr<Shared>& weak, bool on) {
        auto shared = weak.lock();
        // Repeated reports of the same state stop here, so the channel is not opened or cancelled
        // twice in a row. The flag changes before the channel is called, so a callback arriving
        // during that call already sees the new state.
        if (!shared || shared->listening == on) return;
        shared->listening = on;
        if (!on) {
            shared->channel.cancel();
            return;
        }
        channel::EventChannel::Listener listener;
        listener.on_event = [weak](channel::Value event) {
            if (auto s = weak.lock()) s->events.add(event);
        };
        listener.on_error = [weak](channel::MethodError error) {
            fail(weak, std::make_exception_ptr(
                           PlatformException(std::move(error.code), std::move(error.message), std::move(error.details))));
        };
        // The end of the events is not passed to the listeners, and the stream still counts as
        // listening until the broadcast goes inactive or the stream is destroyed.
        listener.on_end = [] {};
        shared->channel.listen(shared->arguments, std::move(listener),
                               [weak, name = shared->channel.name()](channel::Reply reply) {
                                   // A failed listen reaches the listeners as an error event,
                                   // since listen() has already given them their subscription. A
                                   // successful reply needs no action.
                                   if (const channel::MethodError* error = reply.error())
                                       fail(weak, std::make_exception_ptr(
                                                      PlatformException(error->code, error->message, error->details)));
                                   else if (reply.is_not_implemented())
                                       fail(weak, std::make_exception_ptr(NotImplementedError(name, "listen")));
                               });
    }
};

EventStream::EventStream(channel::Endpoint endpoint, std::string name, channel::Value arguments)
    : shared_(std::make_shared<Shared>(
          Shared{channel::EventChannel(std::move(endpoint), std::move(name)), std::move(arguments), {}, false})) {
    // The broadcast belongs to the shared block and keeps this callback; a strong pointer in it
    // would make the block own itself and stay alive for good.
    std::weak_ptr<Shared> weak = shared_;
    shared_->events.on_active([weak](bool on) { Shared::activate(weak, on); });
}

EventStream::~EventStream() {
    // Cancels here because the broadcast may not report itself inactive before the stream goes.
    // Clearing the flag afterwards keeps a late report from cancelling a second time.
    if (shared_->listening) shared_->channel.cancel();
    shared_->listening = false;
}

Subscription EventStream::listen(Broadcast<channel::Value>::OnValue on_event,
                                 Broadcast<channel::Value>::OnError on_error) {
    return shared_->events.listen(std::move(on_event), std::move(on_error));
}

std::size_t EventStream::listeners() const noexcept { return shared_->events.listeners(); }

}  // namespace platform::ui
