#pragma once
// The shared controls animate with the interface platform's value animation.

#include "platform/ui/animation.hpp"

namespace orvane {

using platform::ui::AnimatedValue;
using platform::ui::AnimationClock;
using platform::ui::easeOutCubic;
using platform::ui::steadyAnimationClock;

}  // namespace orvane
