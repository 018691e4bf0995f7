/*
 * Draws a small dark pill with a turning arc and a text while detail loads. setShown() starts the
 * fade and the frame timer, and the timer stops itself when nothing moves. The widget stays in
 * place at zero opacity and lets mouse input through.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include "compare_helpers.hpp"
#include "orvane_core/strings.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

LoadingPill::LoadingPill(QWidget* parent)
    : QWidget(parent), fade_(200, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("loading-detail"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  text_ = orvane::tr(QStringLiteral("Loading detail"));
  // The text starts at 30, after the arc, and the other 14 are room on its right.
  resize(QFontMetrics(small).horizontalAdvance(text_) + 44, 24);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    // While the pill is shown the arc keeps turning after the fade ends, so the timer must run on.
    if (!fade_.running() && (!shown_ || Motion::animationsDisabled())) frames_.stop();
  });
}

void LoadingPill::setShown(bool shown) {
  shown_ = shown;
  // The first call begins at 0; without a start value there would be nothing to fade from.
  if (!fade_.hasTarget()) fade_.jumpTo(0);
  fade_.setTarget(shown ? 1 : 0, Motion::animationsDisabled());
  frames_.start();
  update();
}

void LoadingPill::paintEvent(QPaintEvent*) {
  const double opacity = fade_.value();
  if (opacity <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(0xA6000000));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  // A spinning arc, still while animations are off.
  const double turn = Motion::animationsDisabled() ? 0 : double(Motion::clock()() % 1000) / 1000.0;
  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
  // Angles are in sixteenths of a degree and negative ones run clockwise: 250 ms into a second
  // gives -1440, a quarter turn.
  p.drawArc(QRectF(10, 6, 12, 12), static_cast<int>(-turn * 360 * 16), 270 * 16);
  p.drawText(QRect(30, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

}  // namespace orvane::compare
