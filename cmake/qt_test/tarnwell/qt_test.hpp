#pragma once
// Helpers for tests that run inside the QApplication of qt_test_main.cpp.

#include <QCoreApplication>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <utility>

namespace tarnwell::qt_test {

// Runs the event loop until `done` holds or `timeout` passes; whether it held.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

// Runs everything queued on the event loop now (and what that queues), once over.
inline void drain_events() {
    for (int round = 0; round < 8; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Runs the event loop until the task ends: its value, or its exception rethrown.
template <class T>
T wait_for(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

}  // namespace tarnwell::qt_test
