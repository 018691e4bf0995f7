#pragma once
// A serial work queue: one thread of its own runs the tasks one at a time
// in the order they were queued.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::channel {

class SerialQueue {
public:
    // The label names the thread (cut to what the system keeps).
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Lets queued tasks finish, then joins. When the last owner lets go from
    // a task on this very queue, the thread finishes its tasks on its own.
    ~SerialQueue();

    void post(std::function<void()> task);
    const std::string& label() const noexcept;
    bool is_current() const noexcept;
    std::thread::id thread_id() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace platform::channel
