#pragma once
// The longest gap between the ticks of a 1 ms timer on the interface loop:
// how long the loop was kept from running while the probe lived. Beside it,
// the most processor time the loop's thread used between two ticks: a gap
// longer than that was spent waiting for a processor, not working.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

class GapProbe {
public:
    GapProbe() {
        since_.start();
        cpu_ = thread_cpu_ms();
        probe_.setInterval(1);
        QObject::connect(&probe_, &QTimer::timeout, [this] {
            const double cpu = thread_cpu_ms();
            longest_ = std::max(longest_, static_cast<double>(since_.nsecsElapsed()) / 1e6);
            busiest_ = std::max(busiest_, cpu - cpu_);
            since_.restart();
            cpu_ = cpu;
        });
        probe_.start();
    }
    double longest_ms() const noexcept { return longest_; }
    double busiest_ms() const noexcept { return busiest_; }

    // The calling thread's processor time so far.
    static double thread_cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

private:
    QElapsedTimer since_;
    double longest_ = 0;
    double busiest_ = 0;
    double cpu_ = 0;
    QTimer probe_;
};
