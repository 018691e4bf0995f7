#pragma once
// The implicit value animation of the shared controls: a double runs from the
// value shown to its target over a fixed duration; a new target restarts from
// the value shown, and with animations disabled the target shows at once.

#include <QEasingCurve>

#include <cstdint>
#include <functional>

namespace orvane {

// Milliseconds on a monotonic clock; tests pass a virtual one.
using AnimationClock = std::function<std::int64_t()>;
AnimationClock steadyAnimationClock();

// The cubic Bézier (0.215, 0.61), (0.355, 1.0).
QEasingCurve easeOutCubic();

class AnimatedValue {
 public:
  AnimatedValue(int durationMs, QEasingCurve curve, AnimationClock clock);

  // First call: runs from 0. Later calls with another target run from the
  // value shown now; the same target changes nothing.
  void setTarget(double target, bool animationsDisabled = false);
  double target() const { return to_; }
  double value() const;
  bool running() const;

 private:
  int duration_;
  QEasingCurve curve_;
  AnimationClock clock_;
  double from_ = 0;
  double to_ = 0;
  bool hasTarget_ = false;
  std::int64_t start_ = 0;
  int runFor_ = 0;
};

}  // namespace orvane
