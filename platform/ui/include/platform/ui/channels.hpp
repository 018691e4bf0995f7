#pragma once
// The native channels as the user interface awaits them: a method call is a
// task that ends with the result, or fails with a PlatformException carrying
// the handler's (code, message), or with NotImplementedError when the other
// side does not serve the method. An event channel is a broadcast stream:
// it listens on the channel while anyone listens to it.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/channel/channels.hpp"
#include "platform/ui/async.hpp"

namespace platform::ui {

class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string code, std::optional<std::string> message, channel::Value details = {});
    std::string code;
    std::optional<std::string> message;
    channel::Value details;
};

class NotImplementedError : public std::runtime_error {
public:
    NotImplementedError(std::string channel, std::string method);
    std::string channel;
    std::string method;
};

class MethodChannelClient {
public:
    MethodChannelClient(channel::Endpoint endpoint, std::string name);
    const std::string& name() const noexcept { return channel_.name(); }
    Task<channel::Value> invoke(std::string method, channel::Value arguments = {}) const;

private:
    channel::MethodChannel channel_;
};

class EventStream {
public:
    EventStream(channel::Endpoint endpoint, std::string name, channel::Value arguments = {});
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Stream errors arrive as PlatformException; the end of the stream ends
    // no subscription by itself.
    Subscription listen(Broadcast<channel::Value>::OnValue on_event, Broadcast<channel::Value>::OnError on_error = {});
    std::size_t listeners() const noexcept;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::ui
