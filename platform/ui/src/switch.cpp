/*
 * A checkable button drawn as a sliding switch. Each change of state ends in follow, which sends
 * one animated value towards 0 or 1 and keeps the ticker repainting while it moves. The thumb's
 * place and the track's colour are both mixed from that value, so they stay in step.
 */
#include "platform/ui/kit.hpp"

#include <QPainter>

namespace platform::ui {

Switch::Switch(QWidget* parent)
    : QAbstractButton(parent), thumb_(150, easeOutCubic(), Motion::clock()), ticker_(this) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  thumb_.jumpTo(0);
}

void Switch::checkStateSet() {
  QAbstractButton::checkStateSet();
  follow();
}
// During a click QAbstractButton holds back checkStateSet, so the thumb has to be started from
// here as well.
void Switch::nextCheckState() {
  QAbstractButton::nextCheckState();
  follow();
}

void Switch::follow() {
  thumb_.setTarget(isChecked() ? 1.0 : 0.0, Motion::animationsDisabled());
  if (thumb_.running()) ticker_.start([this] { return thumb_.running(); });
  update();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The track keeps its preferred size, at the left and centred in height, even if the widget is
  // larger.
  const QRectF track = QRectF(QPointF(0, 0), QSizeF(sizeHint())).translated(0, (height() - sizeHint().height()) / 2.0);
  const double t = thumb_.value();
  const QColor off(0xFFCBD5E1), on(0xFF007AFF);
  QColor fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * t, off.greenF() + (on.greenF() - off.greenF()) * t,
                                 off.blueF() + (on.blueF() - off.blueF()) * t);
  if (!isEnabled()) fill.setAlphaF(0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = track.height() - 4;
  p.setBrush(Qt::white);
  // The thumb keeps 2 pixels from the edges. On a track of 44 by 24 it is 20 wide and its left
  // side travels from 2 to 22.
  p.drawEllipse(QRectF(track.left() + 2 + (track.width() - d - 4) * t, track.top() + 2, d, d));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(0x66007AFF), 2));
    p.drawRoundedRect(track.adjusted(1, 1, -1, -1), track.height() / 2, track.height() / 2);
  }
}

}  // namespace platform::ui
