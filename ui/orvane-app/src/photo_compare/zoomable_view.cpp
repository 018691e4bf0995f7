/*
 * Shows a widget inside a graphics view and lets wheel, pinch and drag input zoom and pan it. The
 * input reaches scaleBy or panBy, which store a bounded transform in the SharedZoom; its
 * notification runs apply, which puts the transform on the proxy. Views given the same SharedZoom
 * therefore move together. While panning is off, a drag is reported through onSwipe instead.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QGestureEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane::compare {

ZoomableView::ZoomableView(QWidget* content, SharedZoom* zoom, bool panAlways, QWidget* parent)
    : QGraphicsView(parent), content_(content), zoom_(zoom ? zoom : new SharedZoom(this)), panAlways_(panAlways),
      panning_(panAlways) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The zoom sits on the proxy, not on the view, so the view must not shift its own transform
  // around an anchor.
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setBackgroundBrush(Qt::NoBrush);
  setStyleSheet(QStringLiteral("background: transparent;"));
  setRenderHint(QPainter::SmoothPixmapTransform);
  auto* scene = new QGraphicsScene(this);
  setScene(scene);
  content_->setAttribute(Qt::WA_TranslucentBackground);
  proxy_ = scene->addWidget(content_);
  proxy_->setAcceptedMouseButtons(Qt::NoButton);
  viewport()->grabGesture(Qt::PinchGesture);
  zoom_->onChange(this, [this] { apply(); });
}

QTransform ZoomableView::contentTransform() const { return proxy_->transform(); }

void ZoomableView::apply() {
  proxy_->setTransform(zoom_->value());
  viewport()->update();
}

// Keeps the content covering the viewport: at width 400 and scale 2, dx may run from -400 to 0. A
// scale of at least 1 also keeps each lower limit at or below 0, as clamp requires.
QTransform ZoomableView::bounded(const QTransform& t) const {
  const double s = std::clamp(t.m11(), 1.0, 6.0);
  const double w = viewport()->width();
  const double h = viewport()->height();
  const double dx = std::clamp(t.dx(), w * (1 - s), 0.0);
  const double dy = std::clamp(t.dy(), h * (1 - s), 0.0);
  return QTransform(s, 0, 0, s, dx, dy);
}

void ZoomableView::scaleBy(double factor, QPointF focal) {
  const QTransform t = zoom_->value();
  const double s = t.m11();
  // Clamped before the shift is derived, or a step past the limit would still move the content.
  // From scale 1 without shift, factor 2 at x = 100 gives 100 - 200 = -100.
  const double next = std::clamp(s * factor, 1.0, 6.0);
  // The content point under the focal point stays there.
  const QPointF content = (focal - QPointF(t.dx(), t.dy())) / s;
  const QPointF shift = focal - content * next;
  zoom_->set(bounded(QTransform(next, 0, 0, next, shift.x(), shift.y())));
}

void ZoomableView::panBy(QPointF delta) {
  const QTransform t = zoom_->value();
  zoom_->set(bounded(QTransform(t.m11(), 0, 0, t.m22(), t.dx() + delta.x(), t.dy() + delta.y())));
}

void ZoomableView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  const QRectF area(QPointF(), viewport()->size());
  // Scene and content take the viewport's size, which the limits in bounded assume.
  scene()->setSceneRect(area);
  setSceneRect(area);
  proxy_->resize(area.size());
  apply();
}

void ZoomableView::wheelEvent(QWheelEvent* event) {
  // One notch of 120 scales by 1.2, two by 1.44. Purely horizontal scrolling goes to the base
  // class.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return QGraphicsView::wheelEvent(event);
  scaleBy(std::pow(1.2, steps), event->position());
  event->accept();
}

void ZoomableView::mousePressEvent(QMouseEvent* event) {
  if (onPress) onPress();
  if (event->button() == Qt::LeftButton) {
    dragFrom_ = event->position();
    swipeFrom_ = event->globalPosition();
  }
  event->accept();
}

void ZoomableView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragFrom_) return event->ignore();
  if (panning_ || panAlways_) {
    panBy(event->position() - *dragFrom_);
  } else if (onSwipe && swipeFrom_) {
    // Screen positions: the page moves under the pointer while it swipes.
    onSwipe(event->globalPosition().x() - swipeFrom_->x());
    swiping_ = true;
  }
  // The start point follows the pointer, so the next event yields only the step since this one.
  dragFrom_ = event->position();
  swipeFrom_ = event->globalPosition();
  event->accept();
}

void ZoomableView::mouseReleaseEvent(QMouseEvent* event) {
  dragFrom_.reset();
  swipeFrom_.reset();
  // The flag is cleared before the callback runs, and a press without a swipe doesn't report an
  // end.
  if (std::exchange(swiping_, false) && onSwipeEnd) onSwipeEnd();
  event->accept();
}

bool ZoomableView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      // The gesture's value is a relative change, so 0.1 becomes the factor 1.1.
      scaleBy(1.0 + gesture->value(), gesture->position());
      return true;
    }
  }
  if (event->type() == QEvent::Gesture) {
    auto* gestures = static_cast<QGestureEvent*>(event);
    if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
      if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) {
        scaleBy(pinch->scaleFactor(), viewport()->mapFromGlobal(pinch->centerPoint().toPoint()));
      }
      gestures->accept(pinch);
      return true;
    }
  }
  return QGraphicsView::viewportEvent(event);
}

}  // namespace orvane::compare
