#include "platform/ui/async.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>

namespace platform::ui {

void post_to_main(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        qWarning("platform::ui: work posted before the application exists was dropped");
        return;
    }
    // Qt's queue is invisible to the thread checker: an atomic handed along
    // orders what the poster wrote before the work that reads it. Only the
    // closure holds it, so it goes with the closure, after the work.
    auto sent = std::make_shared<std::atomic<bool>>();
    sent->store(true, std::memory_order_release);
    QMetaObject::invokeMethod(
        app,
        [sent = std::move(sent), work = std::move(work)] {
            (void)sent->load(std::memory_order_acquire);
            work();
        },
        Qt::QueuedConnection);
}

namespace detail {
void resume_on_main(std::coroutine_handle<> handle) {
    post_to_main([handle] { handle.resume(); });
}
}  // namespace detail

namespace {

class QtClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void call_after(std::chrono::milliseconds delay, std::function<void()> callback) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QTimer::singleShot(std::max(delay, std::chrono::milliseconds(0)), app, std::move(callback));
    }
};

}  // namespace

Clock& system_clock() {
    static QtClock* clock = new QtClock;
    return *clock;
}

void ManualClock::call_after(std::chrono::milliseconds delay, std::function<void()> callback) {
    timers_.push_back(Timer{now_ + std::max(delay, std::chrono::milliseconds(0)), next_order_++, std::move(callback)});
}

void ManualClock::advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
        // the earliest due timer; callbacks may add timers of their own
        auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (due == timers_.end() || due->due > until) break;
        now_ = std::max(now_, due->due);
        auto callback = std::move(due->callback);
        timers_.erase(due);
        callback();
    }
    now_ = until;
}

namespace {
Task<> await_delay(Completer<> done) { co_await done; }
}  // namespace

Task<> delay(std::chrono::milliseconds delay, Clock& clock) {
    Completer<> done;
    clock.call_after(delay, [done]() mutable { done.complete(); });
    return await_delay(done);
}

std::string describe(std::exception_ptr error) {
    if (!error) return "no failure";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a failure of an unknown kind";
    }
}

void warn_sink(std::exception_ptr error) {
    qWarning("a detached task failed: %s", describe(error).c_str());
}

namespace {
Task<> run_detached(Task<> task, ErrorSink sink) {
    try {
        co_await std::move(task);
    } catch (...) {
        if (sink) sink(std::current_exception());
    }
}
}  // namespace

void detach(Task<> task, ErrorSink sink) {
    // dropping a running task is safe: its frame goes when it ends
    Task<> runner = run_detached(std::move(task), std::move(sink));
    (void)runner;
}

}  // namespace platform::ui
