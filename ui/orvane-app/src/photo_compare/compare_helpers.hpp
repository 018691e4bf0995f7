#pragma once
// What several widgets of the compare view share: a glyph, the colour mix of
// their transitions and the frame timer that runs their animations.

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

#include "platform/ui/animation.hpp"

class QWidget;

namespace orvane::compare {

constexpr char32_t kHeartFilled = 0xe87d;
constexpr int kFrameMs = 16;

QString glyphString(char32_t code);

QColor mix(QColor a, QColor b, double t);

// Starts frames while `value` runs; each frame calls `frame`.
void runFrames(QTimer& timer, QObject* owner, std::function<void()> frame);

// Moves `value` to `target` over its duration (at once with animations off)
// and repaints `widget` on each frame until it settles.
void animate(platform::ui::AnimatedValue& value, double target, QTimer& timer, QWidget* widget);

}  // namespace orvane::compare
