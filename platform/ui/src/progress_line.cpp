/*
 * Draws a rounded bar filled to a fraction or, when there is no value, a segment sweeping across
 * the track. The fill is an animated value, repainted by the ticker while it moves. The sweep has
 * a timer of its own, which setValue and the show and hide events start and stop.
 */
#include "platform/ui/kit.hpp"

#include <QPainter>

#include <algorithm>

#include "kit_motion.hpp"

namespace platform::ui {

using kit_motion::linear;
using kit_motion::now;

ProgressLine::ProgressLine(int thickness, QWidget* parent)
    : QWidget(parent), thickness_(thickness), fill_(0, linear(), Motion::clock()), ticker_(this) {
  setFixedHeight(thickness);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  fill_.jumpTo(0);
  sweep_.setInterval(16);
  QObject::connect(&sweep_, &QTimer::timeout, this, [this] { update(); });
}

void ProgressLine::setTransition(int durationMs, QEasingCurve curve, bool always) {
  // The fill on screen is carried into the new animation, so a change of duration or curve does
  // not make the bar jump.
  const double shownNow = fill_.value();
  fill_ = AnimatedValue(durationMs, std::move(curve), Motion::clock());
  fill_.jumpTo(shownNow);
  always_ = always;
}

void ProgressLine::setColors(QColor bar, QColor track) {
  bar_ = bar;
  track_ = track;
  update();
}

void ProgressLine::setValue(std::optional<double> fraction) {
  const bool was = determinate_;
  determinate_ = fraction.has_value();
  if (fraction) {
    const double f = std::clamp(*fraction, 0.0, 1.0);
    // Coming from the sweep there is no earlier fill to move on from, so the bar takes its value
    // at once.
    if (!was) {
      fill_.jumpTo(f);
    } else {
      // With always_ set, the system's animation setting is not consulted for the fill.
      fill_.setTarget(f, !always_ && Motion::animationsDisabled());
      if (fill_.running()) ticker_.start([this] { return fill_.running(); });
    }
  }
  sweep();
  update();
}

void ProgressLine::sweep() {
  if (!determinate_ && isVisible() && !Motion::animationsDisabled())
    sweep_.start();
  else
    sweep_.stop();
}
void ProgressLine::showEvent(QShowEvent*) { sweep(); }
void ProgressLine::hideEvent(QHideEvent*) { sweep_.stop(); }

void ProgressLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double r = height() / 2.0;
  p.setBrush(track_);
  p.drawRoundedRect(QRectF(rect()), r, r);
  p.setBrush(bar_);
  if (determinate_) {
    const double w = width() * fill_.value();
    if (w > 0) p.drawRoundedRect(QRectF(0, 0, w, height()), r, r);
    return;
  }
  // A third of the width sweeping across every 1.4 s; parked while still.
  const double phase = Motion::animationsDisabled() ? 0.35 : static_cast<double>(now() % 1400) / 1400.0;
  const double w = width() / 3.0;
  // The segment starts just outside the left edge and ends just outside the right. At width 300 it
  // is 100 wide and runs from -100 to 300; the parked phase 0.35 puts it at 40.
  const double x = -w + (width() + w) * phase;
  p.setClipRect(rect());
  p.drawRoundedRect(QRectF(x, 0, w, height()), r, r);
}

}  // namespace platform::ui
