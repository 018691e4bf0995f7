#pragma once
// Helpers for tests that run inside the QApplication of qt_test_main.cpp.

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <functional>
#include <memory>
#include <utility>

// Readable failures: GoogleTest prints a QString as its UTF-8 text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tarnwell::qt_test {

// The default bounds of the waits below: what they wait for comes in
// milliseconds, but two cores shared with other work can hold a thread off
// for seconds. A wait returns as soon as its condition holds.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Runs the event loop until `done` holds or `timeout` passes; whether it held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

// Runs everything queued on the event loop now (and what that queues), once over.
inline void drain_events() {
    for (int round = 0; round < 8; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace detail {
template <class T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;  // quit when the task ends
};
// QCoro's own waitFor never leaves its loop when the task throws, so the
// failure is caught here. The outcome is shared with the coroutine: a task
// that outlives a timed-out wait still finishes into it, not into a dead frame.
template <class T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value.emplace(true);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (out->loop) out->loop->quit();
}
}  // namespace detail

// Runs the event loop until the task ends: its value, or its exception rethrown.
template <class T>
T wait_for(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = kPatience) {
    auto out = std::make_shared<detail::Outcome<T>>();
    auto settled = detail::settle(std::move(task), out);
    if (!out->done && !QTest::qWaitFor([&] { return out->done; }, static_cast<int>(timeout.count())))
        throw std::runtime_error("the task did not end in time");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The same in a nested loop that ends with the task, without the 10 ms
// polling pauses of wait_for: for tests that make many round trips.
template <class T>
T wait_in_loop(QCoro::Task<T>&& task, std::chrono::milliseconds timeout = kPatience) {
    auto out = std::make_shared<detail::Outcome<T>>();
    QEventLoop loop;
    out->loop = &loop;
    auto settled = detail::settle(std::move(task), out);
    if (!out->done) {
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    out->loop = nullptr;
    if (!out->done) throw std::runtime_error("the task did not end in time");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

}  // namespace tarnwell::qt_test
