/*
 * Draws two vector shapes: a two-armed mark with a blue gradient and a shaded diagonal band, and a
 * progress ring. Both take their scale from the smaller side of the given size, centre the result
 * and restore the painter afterwards.
 */
#include "orvane_app/painters.hpp"

#include <QConicalGradient>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane {

// The outline lives in a space 48 wide and 52 high, which paint scales. Each arc starts where the
// line before it ends, such as (40, 8.5), the top of its circle, so arcTo adds no joining line.
QPainterPath BrandMarkPainter::shape() {
  QPainterPath path;
  path.moveTo(7, 11);
  path.lineTo(24.5, 3.1);
  path.quadTo(27, 2, 29.4, 3.2);
  path.lineTo(40, 8.5);
  // Qt's angles turn counter-clockwise on screen: a negative sweep is clockwise.
  path.arcTo(QRectF(34.5, 8.5, 11, 11), 90, -180);  // round right end of the upper arm
  path.lineTo(20.5, 19.5);
  path.lineTo(41, 29.7);
  path.cubicTo(46, 32.2, 46, 38.5, 41, 41);
  path.lineTo(23.5, 48.9);
  path.quadTo(21, 50, 18.6, 48.8);
  path.lineTo(8, 43.5);
  path.arcTo(QRectF(2.5, 32.5, 11, 11), 270, -180);  // round left end of the lower arm
  path.lineTo(27.5, 32.5);
  path.lineTo(7, 22.3);
  path.cubicTo(2, 19.8, 2, 13.5, 7, 11);
  path.closeSubpath();
  return path;
}

void BrandMarkPainter::paint(QPainter& painter, QSizeF size) const {
  // For 104 by 104 the scale is 2 and the mark moves 4 to the right, since 48 × 2 leaves 8 spare.
  const double s = std::min(size.width(), size.height()) / 52.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate((size.width() - 48 * s) / 2, (size.height() - 52 * s) / 2);
  painter.scale(s, s);
  const QPainterPath outline = shape();
  QLinearGradient fill(QPointF(2, 2), QPointF(46, 50));
  fill.setColorAt(0, QColor(0x1F86FF));
  fill.setColorAt(1, QColor(0x0066F5));
  painter.fillPath(outline, fill);
  QPen pen(QBrush(fill), 1.6);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.strokePath(outline, pen);
  // Set after the stroke, which reaches 0.8 outside the outline; from here on the band is kept
  // inside it.
  painter.setClipPath(outline);
  QPainterPath band;
  band.moveTo(0, 9.25);
  band.lineTo(48, 33.25);
  band.lineTo(48, 42.75);
  band.lineTo(0, 18.75);
  band.closeSubpath();
  QLinearGradient shade(QPointF(4, 18), QPointF(44, 34));
  QColor deep(0x003CC0);
  for (auto [at, opacity] : {std::pair{0.0, 0.05}, {0.5, 0.34}, {1.0, 0.05}}) {
    deep.setAlphaF(static_cast<float>(opacity));
    shade.setColorAt(at, deep);
  }
  painter.fillPath(band, shade);
  painter.restore();
}

void RingPainter::paint(QPainter& painter, QSizeF size) const {
  const QPointF c(size.width() / 2, size.height() / 2);
  // The pen is 12 wide and half of it lies outside the radius: 100 by 100 gives r = 38 and an
  // outer edge at 44. A side of 24 or less draws nothing.
  const double r = std::min(size.width(), size.height()) / 2 - 12;
  if (r <= 0) return;
  const QRectF square(c.x() - r, c.y() - r, 2 * r, 2 * r);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(0xD7E5F8), 12, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(square);
  const double fraction = std::isnan(value_) ? 0.0 : std::clamp(value_, 0.0, 1.0);
  // At 0 only the track shows. Arc angles are in sixteenths of a degree, so 0.25 gives 1440, a
  // quarter turn.
  if (fraction > 0) {
    // Symmetric stops, so the lightest tone sits at 9 o'clock whichever way it turns.
    QConicalGradient sweep(c, 0);
    sweep.setColorAt(0, QColor(0x007AFF));
    sweep.setColorAt(0.5, QColor(0x6DA7FF));
    sweep.setColorAt(1, QColor(0x007AFF));
    pen.setBrush(sweep);
    painter.setPen(pen);
    // From 12 o'clock, clockwise on screen (negative in Qt's convention).
    painter.drawArc(square, 90 * 16, -static_cast<int>(std::lround(fraction * 360 * 16)));
  }
  painter.restore();
}

bool RingPainter::shouldRepaint(const RingPainter& old) const {
  if (std::isnan(value_) || std::isnan(old.value_)) return true;
  return value_ != old.value_;
}

}  // namespace orvane
