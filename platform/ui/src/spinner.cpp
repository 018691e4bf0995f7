/*
 * Draws a faint ring with an arc that circles it once a second. The angle comes from the clock
 * rather than a frame count, so late timer ticks do not slow it; the timer only asks for repaints
 * while the widget is shown.
 */
#include "platform/ui/kit.hpp"

#include <QPainter>

#include <algorithm>

#include "kit_motion.hpp"

namespace platform::ui {

using kit_motion::now;

Spinner::Spinner(int diameter, QColor color, QWidget* parent) : QWidget(parent), diameter_(diameter), color_(color) {
  setFixedSize(diameter, diameter);
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

void Spinner::showEvent(QShowEvent*) {
  if (!Motion::animationsDisabled()) timer_.start();
}
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double pen = std::max(2.0, diameter_ / 8.0);
  // A stroke is centred on its path, so the box shrinks by half the pen: diameter 24 has a pen of
  // 3 and an inset of 1.5.
  const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
  QColor track = color_;
  track.setAlphaF(0.15);
  p.setPen(QPen(track, pen));
  p.drawEllipse(box);
  const int angle = Motion::animationsDisabled() ? 90 : static_cast<int>((now() % 1000) * 360 / 1000);
  p.setPen(QPen(color_, pen, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arcs in sixteenths of a degree, counter-clockwise; the minus makes the arc turn
  // clockwise.
  p.drawArc(box, -angle * 16, 100 * 16);
}

}  // namespace platform::ui
