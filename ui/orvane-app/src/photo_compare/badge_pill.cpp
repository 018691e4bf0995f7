/*
 * A small coloured label that cross-fades when its text or colour changes. The outgoing pair is
 * kept and the fade restarted, and painting draws both pills with opacities that add up to 1. An
 * absent look becomes an empty text, which has no size and is not painted, so a badge that goes
 * away fades out the same way.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include "compare_helpers.hpp"
#include "orvane_core/strings.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

BadgePill::BadgePill(QWidget* parent) : QWidget(parent), fade_(200, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("badge"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  fade_.jumpTo(1);
}

void BadgePill::setLook(const std::optional<BadgeLook>& look) {
  const QString text = look ? orvane::tr(look->text) : QString();
  const QColor color = look ? QColor(look->color) : QColor();
  // Setting the same look again must not restart a running fade.
  if (text == text_ && color == color_) return;
  previousText_ = text_;
  previousColor_ = color_;
  text_ = text;
  color_ = color;
  fade_.jumpTo(0);
  // While hidden or with animations off, the fade goes straight to its end and needs no frames.
  fade_.setTarget(1, Motion::animationsDisabled() || !isVisible());
  if (fade_.running()) {
    runFrames(frames_, this, [this] {
      update();
      if (!fade_.running()) frames_.stop();
    });
  }
  updateGeometry();
  update();
}

QSize BadgePill::pillSize(const QString& text) const {
  if (text.isEmpty()) return {0, 0};
  QFont font = this->font();
  font.setPixelSize(11);
  font.setBold(true);
  // Leaves 9 on each side: a text 40 wide gives 58 by 20.
  return {QFontMetrics(font).horizontalAdvance(text) + 18, 20};
}

// Takes the larger extent while fading, so the outgoing text has room.
QSize BadgePill::sizeHint() const { return pillSize(text_).expandedTo(fading() ? pillSize(previousText_) : QSize()); }

void BadgePill::paintPill(QPainter& p, const QString& text, QColor color, double opacity) const {
  if (text.isEmpty() || opacity <= 0) return;
  const QSize size = pillSize(text);
  p.save();
  p.setOpacity(opacity);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const QRectF pill(QPointF(0, (height() - size.height()) / 2.0), size);
  p.drawRoundedRect(pill, size.height() / 2.0, size.height() / 2.0);
  QFont font = this->font();
  font.setPixelSize(11);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(pill, Qt::AlignCenter, text);
  p.restore();
}

void BadgePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double t = fade_.value();
  paintPill(p, previousText_, previousColor_, 1 - t);
  paintPill(p, text_, color_, t);
}

}  // namespace orvane::compare
