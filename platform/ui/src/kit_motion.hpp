#pragma once
// The linear curve and the clock reading that several animated widgets of
// the kit share.

#include <QEasingCurve>

#include <cstdint>

#include "platform/ui/animation.hpp"

namespace platform::ui::kit_motion {

inline QEasingCurve linear() { return QEasingCurve(QEasingCurve::Linear); }

inline std::int64_t now() { return Motion::clock()(); }

}  // namespace platform::ui::kit_motion
