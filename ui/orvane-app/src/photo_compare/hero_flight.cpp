/*
 * Animates a still picture from one rectangle to another across a window, to link a tile with the
 * opened photo. find() locates the tile by its tag and fly() starts a flight that covers the
 * window, repaints on a timer and deletes itself at the end. Rectangles are in the window's
 * coordinates.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include "compare_helpers.hpp"

namespace orvane::compare {

using platform::ui::Motion;

QWidget* HeroFlight::find(QWidget* window, const QString& tag, const QWidget* except) {
  if (!window || tag.isEmpty()) return nullptr;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (widget->property("heroTag").toString() != tag || !widget->isVisible()) continue;
    // Leaves out one widget and what lies inside it, so the view does not find its own content in
    // place of the tile.
    if (except && (widget == except || except->isAncestorOf(widget))) continue;
    return widget;
  }
  return nullptr;
}

HeroFlight* HeroFlight::fly(QWidget* window, const QPixmap& picture, QRect from, QRect to) {
  // With nothing to animate the result is null, so callers must not rely on getting a flight.
  if (Motion::animationsDisabled() || picture.isNull() || from.isEmpty() || to.isEmpty()) return nullptr;
  return new HeroFlight(window, picture, from, to);
}

HeroFlight::HeroFlight(QWidget* window, const QPixmap& picture, QRect from, QRect to)
    : QWidget(window), picture_(picture), from_(from), to_(to),
      progress_(300, QEasingCurve(QEasingCurve::InOutCubic), Motion::clock()) {
  setObjectName(QStringLiteral("hero-flight"));
  // The flight covers the whole window, so without this it would swallow clicks until it ends.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(window->rect());
  progress_.jumpTo(0);
  progress_.setTarget(1);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    if (!progress_.running()) {
      frames_.stop();
      deleteLater();
    }
  });
  frames_.start();
  show();
  raise();
}

QRectF HeroFlight::shownRect() const {
  const double t = progress_.value();
  // Halfway, a left edge going from 100 to 300 is at 200 and a width going from 50 to 250 is 150.
  auto lerp = [t](double a, double b) { return a + (b - a) * t; };
  return QRectF(QPointF(lerp(from_.left(), to_.left()), lerp(from_.top(), to_.top())),
                QSizeF(lerp(from_.width(), to_.width()), lerp(from_.height(), to_.height())));
}

void HeroFlight::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF area = shownRect();
  // Keeps the picture's shape while the area changes: a square picture in an area of 300 by 600 is
  // drawn 300 by 300, centred.
  const QSizeF size = QSizeF(picture_.size()).scaled(area.size(), Qt::KeepAspectRatio);
  QRectF target(QPointF(), size);
  target.moveCenter(area.center());
  p.drawPixmap(target, picture_, QRectF(picture_.rect()));
}

}  // namespace orvane::compare
