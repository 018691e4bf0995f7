#pragma once
// Coroutines of the user interface: QCoro tasks, a completer that a callback
// finishes, delays on an injectable clock, a broadcast stream and detached
// tasks. Every awaiting coroutine resumes on the main thread, from the event
// loop and never inline, so an awaited answer always yields first.
//
// Coroutine lambdas that capture are never used: g++ 12 miscompiles them
// (the captures die with the lambda). Coroutines are free or member
// functions that take what they need as arguments.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::ui {

template <class T = void>
using Task = QCoro::Task<T>;

// Runs `work` on the main thread from its event loop, posted from any thread.
void post_to_main(std::function<void()> work);

namespace detail {
void resume_on_main(std::coroutine_handle<> handle);
}

// One value (or one failure) that a callback delivers to the coroutines that
// await it. Copies share the state; the first completion counts.
template <class T = void>
class Completer {
    using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        std::optional<Slot> value;
        std::exception_ptr error;
        bool done = false;
        bool taken = false;
        std::size_t waiting = 0;  // suspended or about to resume
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completer() : state_(std::make_shared<State>()) {}

    bool is_completed() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // False when it was already completed (nothing changes then).
    template <class... V>
    bool complete(V&&... value) {
        std::vector<std::coroutine_handle<>> resume;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return false;
            state_->value.emplace(std::forward<V>(value)...);
            state_->done = true;
            resume.swap(state_->waiters);
        }
        for (auto handle : resume) detail::resume_on_main(handle);
        return true;
    }
    bool fail(std::exception_ptr error) {
        std::vector<std::coroutine_handle<>> resume;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return false;
            state_->error = std::move(error);
            state_->done = true;
            resume.swap(state_->waiters);
        }
        for (auto handle : resume) detail::resume_on_main(handle);
        return true;
    }
    template <class E>
    bool fail_with(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return false; }  // always yields first
        void await_suspend(std::coroutine_handle<> handle) {
            std::unique_lock lock(state_->mutex);
            ++state_->waiting;
            if (state_->done) {
                lock.unlock();
                detail::resume_on_main(handle);
                return;
            }
            state_->waiters.push_back(handle);
        }
        T await_resume() {
            std::lock_guard lock(state_->mutex);
            const bool last = --state_->waiting == 0;
            if (state_->error) std::rethrow_exception(state_->error);
            if constexpr (!std::is_void_v<T>) {
                if (state_->taken) throw std::logic_error("the completed value was already taken by its only waiter");
                if (last) {  // no copy for the usual single waiter; a later one is refused
                    state_->taken = true;
                    return std::move(*state_->value);
                }
                return *state_->value;
            }
        }

    private:
        std::shared_ptr<State> state_;
    };

    Awaiter operator co_await() const { return Awaiter(state_); }

    // The completion as a task of its own.
    Task<T> future() const { return await(*this); }

private:
    static Task<T> await(Completer completer) { co_return co_await completer; }
    std::shared_ptr<State> state_;
};

// Time for delays. Callbacks run on the main thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void call_after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// The steady clock with Qt timers on the main thread's loop.
Clock& system_clock();

// A clock that moves only when told; for tests.
class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    void call_after(std::chrono::milliseconds delay, std::function<void()> callback) override;
    // Moves the time on, running every callback that falls due, in due order.
    void advance(std::chrono::milliseconds by);
    std::size_t pending() const noexcept { return timers_.size(); }

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::size_t order;
        std::function<void()> callback;
    };
    std::chrono::steady_clock::time_point now_{};
    std::size_t next_order_ = 0;
    std::vector<Timer> timers_;
};

// Completes once `delay` has passed on `clock`.
Task<> delay(std::chrono::milliseconds delay, Clock& clock = system_clock());

// Ends a listener's subscription when cancelled or destroyed.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }
    bool active() const noexcept { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// A stream that hands each value or error to every listener of the moment,
// in the order they started listening. A listener cancelled while a value
// is handed out gets no more, that one included. From the main thread.
template <class T>
class Broadcast {
public:
    using OnValue = std::function<void(const T&)>;
    using OnError = std::function<void(std::exception_ptr)>;
    // Told when the first listener arrives (true) and the last one leaves (false).
    using OnActive = std::function<void(bool)>;

    Broadcast() : shared_(std::make_shared<Shared>()) {}

    void on_active(OnActive hook) { shared_->on_active = std::move(hook); }

    Subscription listen(OnValue on_value, OnError on_error = {}) {
        auto listener = std::make_shared<Listener>(Listener{std::move(on_value), std::move(on_error), true});
        shared_->listeners.push_back(listener);
        if (shared_->listeners.size() == 1 && shared_->on_active) shared_->on_active(true);
        std::weak_ptr<Shared> weak = shared_;
        return Subscription([weak, listener] {
            listener->active = false;
            auto shared = weak.lock();
            if (!shared) return;
            auto& all = shared->listeners;
            std::erase(all, listener);
            if (all.empty() && shared->on_active) shared->on_active(false);
        });
    }

    void add(const T& value) const {
        const auto snapshot = shared_->listeners;
        for (const auto& listener : snapshot)
            if (listener->active && listener->on_value) listener->on_value(value);
    }
    void add_error(std::exception_ptr error) const {
        const auto snapshot = shared_->listeners;
        for (const auto& listener : snapshot)
            if (listener->active && listener->on_error) listener->on_error(error);
    }
    std::size_t listeners() const noexcept { return shared_->listeners.size(); }

private:
    struct Listener {
        OnValue on_value;
        OnError on_error;
        bool active;
    };
    struct Shared {
        std::vector<std::shared_ptr<Listener>> listeners;
        OnActive on_active;
    };
    std::shared_ptr<Shared> shared_;
};

// Where the failures of detached tasks go.
using ErrorSink = std::function<void(std::exception_ptr)>;
// The default sink: one warning line with the failure's text.
void warn_sink(std::exception_ptr error);
// The failure's text, for messages.
std::string describe(std::exception_ptr error);

// Lets a started task run on without anyone awaiting it; its failure goes to
// `sink`.
void detach(Task<> task, ErrorSink sink = warn_sink);

}  // namespace platform::ui
