/*
 * Adds an animated double-click zoom to ZoomableView. A double-click fixes the start and end
 * transforms, a timer writes the blend between them into the zoom, and the zoom's listener
 * switches panning as the scale crosses 1.01.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QMouseEvent>

#include "compare_helpers.hpp"

namespace orvane::compare {

using platform::ui::AnimatedValue;
using platform::ui::easeOutCubic;
using platform::ui::Motion;

ZoomablePhoto::ZoomablePhoto(QWidget* image, std::function<void(bool)> onZoomChanged, QWidget* parent)
    : ZoomableView(image, nullptr, false, parent),
      onZoomChanged_(std::move(onZoomChanged)),
      animation_(220, easeOutCubic(), Motion::clock()) {
  animation_.jumpTo(1);
  zoom()->onChange(this, [this] { changed(); });
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] { tick(); });
}

void ZoomablePhoto::mouseDoubleClickEvent(QMouseEvent* event) {
  doubleClick_ = event->position();
  from_ = zoom()->value();
  to_ = zoomed_ ? QTransform() : zoomAbout(doubleClick_);
  // Each double-click starts the run from its beginning.
  animation_ = AnimatedValue(220, easeOutCubic(), Motion::clock());
  animation_.jumpTo(0);
  animation_.setTarget(1, Motion::animationsDisabled());
  tick();
  if (animation_.running()) frames_.start();
  event->accept();
}

void ZoomablePhoto::tick() {
  const double t = animation_.value();
  if (from_ != to_ || t >= 1) {
    // Halfway from scale 1 to 2.5, t = 0.5 gives 1.75; the shift is blended the same way.
    auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    zoom()->set(QTransform(lerp(from_.m11(), to_.m11()), 0, 0, lerp(from_.m22(), to_.m22()), lerp(from_.dx(), to_.dx()),
                        lerp(from_.dy(), to_.dy())));
  }
  if (!animation_.running()) frames_.stop();
}

void ZoomablePhoto::changed() {
  // The margin above 1 keeps rounding noise from counting as zoomed. The callback runs when the
  // answer flips, not at every animation step.
  const bool now = maxScale(zoom()->value()) > 1.01;
  if (now == zoomed_) return;
  zoomed_ = now;
  setPanning(now);
  if (onZoomChanged_) onZoomChanged_(now);
}

}  // namespace orvane::compare
