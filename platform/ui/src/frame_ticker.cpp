/*
 * Repaints a widget about every 16 ms while a callback reports motion. The callback is asked after
 * the update, so the resting state is painted too.
 */
#include "platform/ui/kit.hpp"

namespace platform::ui {

FrameTicker::FrameTicker(QWidget* widget, bool relayout) {
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, widget, [this, widget, relayout] {
    if (relayout) widget->updateGeometry();
    widget->update();
    if (!running_ || !running_()) timer_.stop();
  });
}

void FrameTicker::start(std::function<bool()> running) {
  running_ = std::move(running);
  timer_.start();
}

}  // namespace platform::ui
