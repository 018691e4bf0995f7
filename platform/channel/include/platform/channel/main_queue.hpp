#pragma once
// The main queue: where replies and events are delivered, one task at a time
// in the order they were posted, on the one main thread. The application
// runs it on Qt's event loop (platform/channel/qt_main_queue.hpp); tests
// pump a `PumpedQueue` themselves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::channel {

using Task = std::function<void()>;

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Never runs the task inline, from any thread.
    virtual void post(Task task) = 0;
    virtual bool is_main_thread() const noexcept = 0;
};

// A main queue for tests: its main thread is the one that made it, and
// nothing runs until that thread pumps.
class PumpedQueue final : public MainQueue {
public:
    PumpedQueue();
    void post(Task task) override;
    bool is_main_thread() const noexcept override;

    // Runs what is queued now and what those tasks post, until the queue is
    // empty; answers how many ran. Only on the main thread.
    std::size_t run_pending();
    // Runs tasks as they come until `done` holds (checked after each task
    // and at the start) or the timeout passes; answers whether it held.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
    // Waits at most `timeout` for one task and runs it.
    bool run_one(std::chrono::milliseconds timeout);
    std::size_t pending() const;
    std::thread::id thread() const noexcept { return main_; }

private:
    std::thread::id main_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
};

}  // namespace platform::channel
