#include <ov_scan/channel.hpp>

namespace ov_scan {

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

void EventSender::release() noexcept {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
}

void EventSender::send(EventData event) const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->queue.push_back(std::move(event));
    }
    state_->ready.notify_one();
}

void EventSender::send_all(std::vector<EventData>& events) const {
    if (events.empty()) return;
    if (state_) {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_alive) {
            for (auto& e : events) state_->queue.push_back(std::move(e));
        }
    }
    events.clear();
    if (state_) state_->ready.notify_one();
}

EventReceiver::~EventReceiver() {
    if (!state_) return;
    std::deque<EventData> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
}

bool EventReceiver::receive_all(std::deque<EventData>& out) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return false;
    if (out.empty()) {
        out.swap(state_->queue);
    } else {
        for (auto& e : state_->queue) out.push_back(std::move(e));
        state_->queue.clear();
    }
    return true;
}

std::pair<EventSender, EventReceiver> event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {EventSender(state), EventReceiver(state)};
}

EventSender discarding_sender() {
    auto [sender, receiver] = event_channel();
    return sender;  // the receiver goes out of scope here
}

}  // namespace ov_scan
