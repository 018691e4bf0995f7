#pragma once
// The messenger joins the user interface and the native side of one process.
// Each side is an endpoint; a message sent from one endpoint on a channel
// name goes to the handler the other endpoint set for that name. Every
// delivery and every reply is posted to the main queue, never run inline,
// whichever thread sends. A message to a channel without a handler is
// answered not implemented.
//
// The test switch `through_codec` passes every call, reply and event
// through the method codec on its way, so tests see exactly what survives
// the byte form; a message that cannot be encoded then answers the error
// `codec_error_code`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel/main_queue.hpp"
#include "platform/channel/method_codec.hpp"
#include "platform/channel/value.hpp"

namespace platform::channel {

inline constexpr std::string_view codec_error_code = "channel_codec_error";
inline constexpr std::string_view reply_dropped_code = "channel_reply_dropped";

// A call goes one way with a reply back; a reply alone travels as an event.
using Message = std::variant<MethodCall, Reply>;
using ReplyHandler = std::function<void(Reply reply)>;

class Messenger;

// Answers one delivered message. Copies share one reply: the first reply
// counts and later ones are ignored. When the last copy goes without a
// reply, the sender gets the error `reply_dropped_code`, so every call is
// answered exactly once. Safe to use from any thread.
class Responder {
public:
    Responder() = default;
    void reply(Reply reply) const;
    void success(Value result = {}) const { reply(Reply::success(std::move(result))); }
    void error(std::string code, std::optional<std::string> message = std::nullopt, Value details = {}) const {
        reply(Reply::error(std::move(code), std::move(message), std::move(details)));
    }
    void not_implemented() const { reply(Reply::not_implemented()); }
    bool replied() const noexcept;

    struct State;
    explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Runs on the main thread.
using MessageHandler = std::function<void(Message message, Responder responder)>;

class Endpoint {
public:
    // `on_reply` runs on the main thread; it may be empty for events.
    void send(std::string_view channel, Message message, ReplyHandler on_reply = {}) const;
    // Replaces the handler of the channel on this endpoint; empty removes it.
    void set_handler(std::string_view channel, MessageHandler handler) const;
    MainQueue& main_queue() const noexcept;

    struct Shared;

private:
    friend class Messenger;
    Endpoint(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
    std::shared_ptr<Shared> shared_;
    int side_ = 0;
};

class Messenger {
public:
    // The queue must outlive every task posted to it.
    explicit Messenger(MainQueue& queue);
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    // Endpoints stay usable after the messenger object is gone.
    Endpoint native() const noexcept;
    Endpoint ui() const noexcept;
    MainQueue& main_queue() const noexcept;

    // The test switch; off unless set.
    void set_through_codec(bool on) noexcept;
    bool through_codec() const noexcept;

private:
    std::shared_ptr<Endpoint::Shared> shared_;
};

}  // namespace platform::channel
