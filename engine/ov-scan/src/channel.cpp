/*
 * Carries scan events and batches of encoded lines from any number of senders to one receiver,
 * through a queue guarded by a single mutex. Both ends share one ChannelState, which counts the
 * live senders, the queued bytes and the senders that are blocked. A sender waits on `room` while
 * the queue is at its capacity; the receiver waits on `ready` until items arrive or the last
 * sender lets go. Senders note under the lock whether the receiver is waiting and notify it after
 * unlocking.
 */
#include <ov_scan/channel.hpp>

namespace ov_scan {
namespace {

// An event's record with its path, about; what a plain event counts.
constexpr std::size_t kEventBytes = 256;

// Waits under `lock` until the queue has room; false once the receiver is
// gone (the item is then dropped).
bool wait_for_room(detail::ChannelState& state, std::unique_lock<std::mutex>& lock) {
    // The test comes before the item is added, so one item or batch may carry the queue past its
    // capacity: with a capacity of 1000 and 900 queued, a plain event still enters and makes 1156.
    // A capacity of 0 never waits.
    if (state.capacity != 0 && state.receiver_alive && state.queued >= state.capacity) {
        ++state.senders_waiting;
        state.room.wait(lock, [&] { return !state.receiver_alive || state.queued < state.capacity; });
        --state.senders_waiting;
    }
    return state.receiver_alive;
}

}  // namespace

// With 8-byte sizes, 1000 bytes of text with 10 line ends and one kept event count 1000 + 80 + 256
// = 1336.
std::size_t queued_bytes(const ChannelItem& item) noexcept {
    if (const auto* lines = std::get_if<EncodedLines>(&item))
        return lines->text.size() + lines->ends.size() * sizeof(std::size_t) + lines->kept.size() * kEventBytes;
    return kEventBytes;
}

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// The last sender to leave wakes the receiver, which would otherwise wait for ever on an empty
// queue. A second call does nothing.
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
        std::unique_lock lock(state_->mutex);
        if (!wait_for_room(*state_, lock)) return;
        state_->queue.emplace_back(std::in_place_type<EventData>, std::move(event));
        state_->queued += kEventBytes;
        wake = state_->receiver_waiting;
    }
    if (wake) state_->ready.notify_one();
}

// Waits for room once and then queues the whole batch, so its events stay together. The vector
// comes back empty even when the receiver is gone.
void EventSender::send_all(std::vector<EventData>& events) const {
    if (events.empty()) return;
    bool wake = false;
    if (state_) {
        std::unique_lock lock(state_->mutex);
        if (wait_for_room(*state_, lock)) {
            for (auto& e : events) state_->queue.emplace_back(std::in_place_type<EventData>, std::move(e));
            state_->queued += events.size() * kEventBytes;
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
        std::unique_lock lock(state_->mutex);
        if (wait_for_room(*state_, lock)) {
            auto& item = state_->queue.emplace_back(std::in_place_type<EncodedLines>, std::move(lines));
            // Counted from the queued item, since `lines` has been moved from by now.
            state_->queued += queued_bytes(item);
            wake = state_->receiver_waiting;
        }
    }
    lines.clear();
    if (wake) state_->ready.notify_one();
}

EventReceiver::~EventReceiver() {
    if (!state_) return;
    // Swapped out under the lock but destroyed after it, so blocked senders need not wait for the
    // items to be freed.
    std::deque<ChannelItem> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        state_->queued = 0;
    }
    state_->room.notify_all();
}

bool EventReceiver::receive_all(std::deque<ChannelItem>& out) {
    bool freed = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->receiver_waiting = true;
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        state_->receiver_waiting = false;
        // False only when the queue is empty and no sender is left; items queued before the last
        // sender went are still delivered first.
        if (state_->queue.empty()) return false;
        if (out.empty()) {
            out.swap(state_->queue);
        } else {
            for (auto& e : state_->queue) out.push_back(std::move(e));
            state_->queue.clear();
        }
        state_->queued = 0;
        freed = state_->senders_waiting != 0;
    }
    if (freed) state_->room.notify_all();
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

std::size_t EventReceiver::waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting;
}

std::pair<EventSender, EventReceiver> event_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState>();
    state->capacity = capacity;
    return {EventSender(state), EventReceiver(state)};
}

EventSender discarding_sender() {
    auto [sender, receiver] = event_channel();
    return sender;  // the receiver goes out of scope here
}

}  // namespace ov_scan
