#pragma once
// A channel of walk events: many senders, one receiver. With a capacity, a
// sender waits while the queue holds that many bytes, so a walk never runs
// further ahead of a slow reader than that; without one, sending never
// blocks. Once the receiver is gone, whatever is sent is dropped.

#include <ov_scan/lines.hpp>
#include <ov_scan/records.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace ov_scan {

// What travels: an event as it is, or events already encoded as lines.
using ChannelItem = std::variant<EventData, EncodedLines>;

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<ChannelItem> queue;
    std::size_t senders = 0;
    std::size_t capacity = 0;  // bytes; 0: unbounded
    std::size_t queued = 0;    // bytes
    std::size_t senders_waiting = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;  // senders wake the receiver only then
};
}  // namespace detail

class EventSender {
public:
    EventSender() = default;
    EventSender(const EventSender& other) : EventSender(other.state_) {}
    EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}
    EventSender& operator=(EventSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~EventSender() { release(); }

    void send(EventData event) const;
    // Sends every event of `events` in order under one lock, then clears it.
    void send_all(std::vector<EventData>& events) const;
    // Sends encoded lines as one item, then clears them.
    void send_lines(EncodedLines& lines) const;

private:
    friend std::pair<EventSender, class EventReceiver> event_channel(std::size_t);
    explicit EventSender(std::shared_ptr<detail::ChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

class EventReceiver {
public:
    EventReceiver(EventReceiver&& other) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) = delete;
    EventReceiver(const EventReceiver&) = delete;
    ~EventReceiver();

    // Waits until something is queued or no sender is left, then moves all
    // queued events to the end of `out`. False once no sender remains and
    // nothing is queued.
    bool receive_all(std::deque<EventData>& out);
    // The same for a receiver that also takes encoded lines.
    bool receive_all(std::deque<ChannelItem>& out);
    // Senders waiting for room now.
    std::size_t waiting_senders() const;

private:
    friend std::pair<EventSender, EventReceiver> event_channel(std::size_t);
    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState> state_;
};

// What a queued item counts against a capacity: its text, roughly.
std::size_t queued_bytes(const ChannelItem& item) noexcept;

// `capacity` in bytes as queued_bytes counts them; 0 for no bound. An item
// always enters an empty queue, however large.
std::pair<EventSender, EventReceiver> event_channel(std::size_t capacity = 0);

// A sender whose receiver is already gone: everything sent is dropped.
EventSender discarding_sender();

}  // namespace ov_scan
