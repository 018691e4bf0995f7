/*
 * Holds a zoom transform that several views can share and calls the registered listeners when it
 * changes.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::compare {

double maxScale(const QTransform& t) {
  return std::max(std::hypot(t.m11(), t.m12()), std::hypot(t.m21(), t.m22()));
}

// The shift is d times 1 - 2.5, so d stays put: x = 100 maps to 250 - 150 = 100.
QTransform zoomAbout(QPointF d) { return QTransform(2.5, 0, 0, 2.5, -1.5 * d.x(), -1.5 * d.y()); }

void SharedZoom::set(const QTransform& t) {
  if (t == value_) return;
  value_ = t;
  std::erase_if(listeners_, [](const auto& l) { return l.first.isNull(); });
  // A callback may register another listener, which would upset a loop over the member itself.
  const auto listeners = listeners_;
  for (const auto& [context, callback] : listeners) {
    if (context) callback();
  }
}

void SharedZoom::onChange(QObject* context, std::function<void()> callback) {
  listeners_.emplace_back(context, std::move(callback));
}

}  // namespace orvane::compare
