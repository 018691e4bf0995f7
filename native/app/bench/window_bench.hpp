#pragma once
// What the window's benchmarks share: the program's main window as it
// starts, this process's resident size and its peak, running the window's
// event loop until something holds, and finding its buttons as a person does.

#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "orvane_app/app.hpp"
#include "tarnwell_app/application.hpp"
#include "tarnwell_app/main_window.hpp"

namespace window_bench {

// Before the application: the offscreen platform unless one is named, and the
// heap and Trash as the program prepares them.
inline int& prepared(int& argc) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tarnwell_app::prepare_heap();
    tarnwell_app::prepare_home_trash();
    return argc;
}

// The real main window and its plugins, shown in the wide layout.
struct Window {
    Window(int& argc, char** argv) : application(prepared(argc), argv) {
        QApplication::setApplicationName("tarnwell");
        QApplication::setOrganizationName("Orvane");
        app = orvane::main(*window.content(), window.messenger().ui());
        window.resize(1280, 840);  // the wide layout, whatever the screen
        window.show();
    }
    QApplication application;
    tarnwell_app::MainWindow window;
    orvane::OrvaneApp* app = nullptr;
};

// The resident size now, in KiB (second field of /proc/self/statm, in pages).
inline long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline long peak_kib() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return self.ru_maxrss;
}

inline bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > std::chrono::milliseconds(limit).count()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

inline void run_for(std::chrono::seconds span) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < std::chrono::milliseconds(span).count())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

template <class T = QAbstractButton>
T* named(const QWidget& in, const char* name) {
    return in.findChild<T*>(QString::fromLatin1(name));
}

// The button a person reads: its shown text, on show.
inline QAbstractButton* labelled(const QWidget& in, const QString& text) {
    for (QAbstractButton* button : in.findChildren<QAbstractButton*>())
        if (button->isVisible() && button->text() == text) return button;
    return nullptr;
}

inline bool clickable(const QAbstractButton* button) { return button && button->isVisible() && button->isEnabled(); }

}  // namespace window_bench
