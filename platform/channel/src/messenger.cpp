/*
 * Carries messages between two sides that share one main queue, each side with its own table of
 * handlers. Endpoint::send() posts a task that looks up the other side's handler and calls it with
 * a Responder; the answer goes back through the same queue. With the codec switched on, messages
 * and answers first make a trip through bytes, and a refusal by the codec becomes an error reply.
 * A call that is dropped unanswered is answered with an error when its last Responder goes.
 */
#include "platform/channel/messenger.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::channel {

// Held jointly by the messenger, its endpoints, queued messages and open responders, so it can
// outlive the messenger. The queue is held by reference and must outlive all of them.
struct Endpoint::Shared {
    explicit Shared(MainQueue& q) : queue(q) {}
    MainQueue& queue;
    std::atomic<bool> through_codec{false};
    // Guards the handler tables; the codec switch is atomic and needs no lock.
    std::mutex mutex;
    // One handler table per side: 0 native, 1 user interface.
    std::map<std::string, MessageHandler, std::less<>> handlers[2];
};

struct Responder::State {
    std::shared_ptr<Endpoint::Shared> shared;
    ReplyHandler on_reply;
    std::atomic<bool> replied{false};

    ~State() {
        // Runs when the last holder lets go. The members are still intact in the destructor's
        // body, so the queue and the reply handler can still be used.
        if (!replied.load()) deliver(Reply::error(std::string(reply_dropped_code), "The call was never answered."));
    }

    void deliver(Reply reply);
};

namespace {

// What a message looks like after a trip through bytes: the same, or the
// codec's refusal.
Message through_bytes(const Message& message) {
    if (const auto* call = std::get_if<MethodCall>(&message)) {
        auto bytes = encode_method_call(*call);
        if (!bytes) return Reply::error(std::string(codec_error_code), bytes.error().message);
        auto back = decode_method_call(*bytes);
        if (!back) return Reply::error(std::string(codec_error_code), back.error().message);
        return std::move(*back);
    }
    auto bytes = encode_reply(std::get<Reply>(message));
    if (!bytes) return Reply::error(std::string(codec_error_code), bytes.error().message);
    auto back = decode_reply(*bytes);
    if (!back) return Reply::error(std::string(codec_error_code), back.error().message);
    return std::move(*back);
}

}  // namespace

void Responder::State::deliver(Reply reply) {
    if (!on_reply) return;
    // For a reply, through_bytes() returns a Reply on each path, refusals included, so this get
    // cannot fail.
    if (shared->through_codec.load()) reply = std::get<Reply>(through_bytes(Message(std::move(reply))));
    // Posted even when already on the main thread, so the caller's handler does not run inside the
    // code that replies.
    shared->queue.post([handler = std::move(on_reply), reply = std::move(reply)]() mutable { handler(std::move(reply)); });
}

void Responder::reply(Reply reply) const {
    // The exchange lets one caller through even when several threads reply at once; later replies
    // are ignored.
    if (!state_ || state_->replied.exchange(true)) return;
    state_->deliver(std::move(reply));
}

bool Responder::replied() const noexcept { return state_ && state_->replied.load(); }

void Endpoint::send(std::string_view channel, Message message, ReplyHandler on_reply) const {
    auto shared = shared_;
    if (shared->through_codec.load()) {
        // Noted before the trip, because a refused call comes back as a Reply. A refused event was
        // a Reply already and travels on as an error to the other side.
        const bool was_call = std::holds_alternative<MethodCall>(message);
        message = through_bytes(message);
        // A call the codec refused is answered with the refusal.
        if (was_call && std::holds_alternative<Reply>(message)) {
            if (on_reply)
                shared->queue.post([on_reply = std::move(on_reply), reply = std::get<Reply>(std::move(message))]() mutable {
                    on_reply(std::move(reply));
                });
            return;
        }
    }
    // Side 0 sends to table 1 and side 1 to table 0.
    const int target = 1 - side_;
    shared->queue.post([shared, target, channel = std::string(channel), message = std::move(message),
                        on_reply = std::move(on_reply)]() mutable {
        MessageHandler handler;
        {
            std::lock_guard lock(shared->mutex);
            auto& table = shared->handlers[target];
            // Looked up on delivery, not on sending, so a handler set or removed in between
            // counts. It is copied out so that it runs without the lock and may itself call
            // set_handler().
            if (auto it = table.find(channel); it != table.end()) handler = it->second;
        }
        auto state = std::make_shared<Responder::State>();
        state->shared = shared;
        state->on_reply = std::move(on_reply);
        Responder responder(std::move(state));
        if (!handler) {
            responder.not_implemented();
            return;
        }
        handler(std::move(message), std::move(responder));
    });
}

// Sets the handler for messages arriving at this side, replacing an earlier one. An empty handler
// removes the entry, and removing a name that has none does nothing.
void Endpoint::set_handler(std::string_view channel, MessageHandler handler) const {
    std::lock_guard lock(shared_->mutex);
    auto& table = shared_->handlers[side_];
    if (handler)
        table.insert_or_assign(std::string(channel), std::move(handler));
    else if (auto it = table.find(channel); it != table.end())
        table.erase(it);
}

MainQueue& Endpoint::main_queue() const noexcept { return shared_->queue; }

Messenger::Messenger(MainQueue& queue) : shared_(std::make_shared<Endpoint::Shared>(queue)) {}

Endpoint Messenger::native() const noexcept { return Endpoint(shared_, 0); }
Endpoint Messenger::ui() const noexcept { return Endpoint(shared_, 1); }
MainQueue& Messenger::main_queue() const noexcept { return shared_->queue; }
void Messenger::set_through_codec(bool on) noexcept { shared_->through_codec.store(on); }
bool Messenger::through_codec() const noexcept { return shared_->through_codec.load(); }

}  // namespace platform::channel
