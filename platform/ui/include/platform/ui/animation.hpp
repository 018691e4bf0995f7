#pragma once
// The implicit value animation of the interface: a double runs from the
// value shown to its target over a fixed duration; a new target restarts from
// the value shown, and with animations disabled the target shows at once.
// Motion holds the window's display environment: whether animations are off
// (the root view sets it from the reduce-motion setting) and their clock.

#include <QEasingCurve>

#include <cstdint>
#include <functional>

namespace platform::ui {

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
  // Shows `target` at once, without running.
  void jumpTo(double target);
  double target() const { return to_; }
  double value() const;
  bool running() const;
  bool hasTarget() const { return hasTarget_; }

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

struct Motion {
  static bool animationsDisabled();
  static void setAnimationsDisabled(bool disabled);
  // Reads the clock installed at the moment of each call.
  static AnimationClock clock();
  // Tests install a virtual clock; an empty one restores the steady clock.
  static void setClock(AnimationClock clock);
};

}  // namespace platform::ui
