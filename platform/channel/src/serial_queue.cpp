/*
 * Runs posted tasks one after another on a thread of its own. The queue object and the thread
 * share the state, so the thread can finish even after the object is gone. Destruction marks the
 * state as closing and wakes the thread, which runs what is still queued before it ends.
 */
#include "platform/channel/serial_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform::channel {

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    std::thread::id id;
};

namespace {

void run(const std::shared_ptr<SerialQueue::State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->posted.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
            // No tasks after the wait means that the queue is closing. Testing this and not the
            // flag lets tasks posted before the close still run.
            if (state->tasks.empty()) return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        // Runs without the lock, so a task may post to its own queue.
        task();
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    thread_ = std::thread([state = state_] {
        // The system keeps 15 bytes of a thread name.
        pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
        run(state);
    });
    state_->id = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->posted.notify_all();
    // A task may destroy its own queue. Joining its own thread could not succeed, so the thread is
    // let go and finishes on the state it holds.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->posted.notify_one();
}

const std::string& SerialQueue::label() const noexcept { return state_->label; }
bool SerialQueue::is_current() const noexcept { return std::this_thread::get_id() == state_->id; }
std::thread::id SerialQueue::thread_id() const noexcept { return state_->id; }

}  // namespace platform::channel
