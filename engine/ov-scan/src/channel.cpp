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
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->queue.emplace_back(std::in_place_type<EventData>, std::move(event));
        wake = state_->receiver_waiting;
    }
    if (wake) state_->ready.notify_one();
}

void EventSender::send_all(std::vector<EventData>& events) const {
    if (events.empty()) return;
    bool wake = false;
    if (state_) {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_alive) {
            for (auto& e : events) state_->queue.emplace_back(std::in_place_type<EventData>, std::move(e));
            wake = state_->receiver_waiting;
        }
    }
    events.clear();
    if (wake) state_->ready.notify_one();
}

void EventSender::send_lines(EncodedLines& lines) const {
    if (lines.empty()) return;
    bool wake = false;
    if (state_) {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_alive) {
            state_->queue.emplace_back(std::in_place_type<EncodedLines>, std::move(lines));
            wake = state_->receiver_waiting;
        }
    }
    lines.clear();
    if (wake) state_->ready.notify_one();
}

EventReceiver::~EventReceiver() {
    if (!state_) return;
    std::deque<ChannelItem> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
}

bool EventReceiver::receive_all(std::deque<ChannelItem>& out) {
    std::unique_lock lock(state_->mutex);
    state_->receiver_waiting = true;
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    state_->receiver_waiting = false;
    if (state_->queue.empty()) return false;
    if (out.empty()) {
        out.swap(state_->queue);
    } else {
        for (auto& e : state_->queue) out.push_back(std::move(e));
        state_->queue.clear();
    }
    return true;
}

bool EventReceiver::receive_all(std::deque<EventData>& out) {
    std::deque<ChannelItem> items;
    if (!receive_all(items)) return false;
    // Only senders given a line encoder send lines; this receiver has none.
    for (auto& item : items)
        if (auto* event = std::get_if<EventData>(&item)) out.push_back(std::move(*event));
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
