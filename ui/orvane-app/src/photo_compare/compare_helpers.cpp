/*
 * Colour blending and the timer handling behind the compare widgets' animations.
 */
#include "compare_helpers.hpp"

#include <QWidget>

namespace orvane::compare {

using platform::ui::AnimatedValue;
using platform::ui::Motion;

QString glyphString(char32_t code) { return QString::fromUcs4(&code, 1); }

// Alpha is blended too, so a faint colour can turn solid.
QColor mix(QColor a, QColor b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

void runFrames(QTimer& timer, QObject* owner, std::function<void()> frame) {
  // Only the first callback given for a timer is connected; later calls just start the timer again
  // and their callback is dropped.
  if (!timer.property("wired").toBool()) {
    timer.setInterval(kFrameMs);
    timer.setProperty("wired", true);
    QObject::connect(&timer, &QTimer::timeout, owner, std::move(frame));
  }
  timer.start();
}

void animate(AnimatedValue& value, double target, QTimer& timer, QWidget* widget) {
  // A first value is taken without a move or a repaint; updating the widget is left to the caller.
  const bool first = !value.hasTarget();
  if (first) {
    value.jumpTo(target);
    return;
  }
  value.setTarget(target, Motion::animationsDisabled());
  if (!value.running()) {
    widget->update();
    return;
  }
  runFrames(timer, widget, [widget, &value, &timer] {
    widget->update();
    if (!value.running()) timer.stop();
  });
}

}  // namespace orvane::compare
