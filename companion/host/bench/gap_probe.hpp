#pragma once
// The longest gap between the ticks of a 1 ms timer on the interface loop:
// how long the loop was kept from running while the probe lived.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

class GapProbe {
public:
    GapProbe() {
        since_.start();
        probe_.setInterval(1);
        QObject::connect(&probe_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, static_cast<double>(since_.nsecsElapsed()) / 1e6);
            since_.restart();
        });
        probe_.start();
    }
    double longest_ms() const noexcept { return longest_; }

private:
    QElapsedTimer since_;
    double longest_ = 0;
    QTimer probe_;
};
