/*
 * Computes animated numbers from a clock instead of stepping them: AnimatedValue keeps a start, a
 * target and a start time, and value() works out the position when asked. Motion holds the clock
 * and the animations switch for the whole process; callers pass the switch to setTarget()
 * themselves.
 */
#include "platform/ui/animation.hpp"

#include <QPointF>

#include <algorithm>
#include <chrono>

namespace platform::ui {
namespace {

bool gAnimationsDisabled = false;
AnimationClock& clockSlot() {
  static AnimationClock clock = steadyAnimationClock();
  return clock;
}

}  // namespace

AnimationClock steadyAnimationClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

QEasingCurve easeOutCubic() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1.0, 1.0));
  return curve;
}

AnimatedValue::AnimatedValue(int durationMs, QEasingCurve curve, AnimationClock clock)
    : duration_(std::max(0, durationMs)), curve_(std::move(curve)), clock_(std::move(clock)) {}

void AnimatedValue::setTarget(double target, bool animationsDisabled) {
  if (hasTarget_ && target == to_) return;
  // A target changed midway starts from the value shown now, so nothing jumps: going linearly from
  // 0 to 100 in 200 ms and retargeted after 50 ms, it continues from 25. The first target starts
  // from 0.
  from_ = hasTarget_ ? value() : 0.0;
  to_ = target;
  hasTarget_ = true;
  start_ = clock_();
  runFor_ = animationsDisabled ? 0 : duration_;
}

void AnimatedValue::jumpTo(double target) {
  from_ = to_ = target;
  hasTarget_ = true;
  runFor_ = 0;
}

double AnimatedValue::value() const {
  if (!running()) return to_;
  // The clock is read again after running(), so time may have passed the end; the clamp below
  // covers that.
  double t = static_cast<double>(clock_() - start_) / runFor_;
  return from_ + (to_ - from_) * curve_.valueForProgress(std::clamp(t, 0.0, 1.0));
}

bool AnimatedValue::running() const { return hasTarget_ && runFor_ > 0 && clock_() - start_ < runFor_; }

bool Motion::animationsDisabled() { return gAnimationsDisabled; }
void Motion::setAnimationsDisabled(bool disabled) { gAnimationsDisabled = disabled; }
AnimationClock Motion::clock() {
  // Looks the clock up at each call, so values created earlier follow a later setClock().
  return [] { return clockSlot()(); };
}
void Motion::setClock(AnimationClock clock) { clockSlot() = clock ? std::move(clock) : steadyAnimationClock(); }

}  // namespace platform::ui
