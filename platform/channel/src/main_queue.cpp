#include "platform/channel/main_queue.hpp"

#include <algorithm>

namespace platform::channel {

PumpedQueue::PumpedQueue() : main_(std::this_thread::get_id()) {}

void PumpedQueue::post(Task task) {
    // Woken under the lock: once the main thread has run the task it may
    // destroy the queue, which must not happen while the poster signals.
    std::lock_guard lock(mutex_);
    const bool was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
    // Only the main thread waits, and only for an empty queue.
    if (was_empty) posted_.notify_one();
}

bool PumpedQueue::is_main_thread() const noexcept { return std::this_thread::get_id() == main_; }

std::size_t PumpedQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool PumpedQueue::run_one(std::chrono::milliseconds timeout) {
    Task task;
    {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, timeout, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

std::size_t PumpedQueue::run_pending() {
    std::size_t ran = 0;
    while (run_one(std::chrono::milliseconds(0))) ++ran;
    return ran;
}

bool PumpedQueue::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Short waits, so that a condition set by another thread without a
        // post is seen soon.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        run_one(std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(5)));
    }
    return true;
}

}  // namespace platform::channel
