/*
 * A hand-painted button that scales from one label and glyph to the next when it is given a new
 * look. The set method compares the new label with the one shown, keeps the old pair for the
 * transition and takes over the action; painting then reads two animated values, one for the
 * content and one for the background. A click runs the action set last.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include <algorithm>

#include "compare_helpers.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

ActionButton::ActionButton(QColor color, QWidget* parent)
    : QAbstractButton(parent), color_(color), swap_(160, easeOutCubic(), Motion::clock()),
      background_(180, easeOutCubic(), Motion::clock()) {
  swap_.jumpTo(1);
  setFixedHeight(52);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void ActionButton::set(const ActionLook& look, std::function<void()> action) {
  // Painted here; the button's own text is escaped only so that it takes no key.
  const QString label = orvane::tr(look.label);
  const QString shown = platform::ui::unescapeMnemonics(text());
  if (label != shown && !shown.isEmpty() && !Motion::animationsDisabled()) {
    // The new label scales in as the old one scales out.
    previousLabel_ = shown;
    // The old pair has to be saved before setText and glyph_ below are overwritten.
    previousGlyph_ = glyph_;
    swap_.jumpTo(0);
    swap_.setTarget(1);
    runFrames(frames_, this, [this] {
      update();
      if (!swap_.running() && !background_.running()) frames_.stop();
    });
  }
  setText(platform::ui::escapeMnemonics(label));
  active_ = look.active;
  glyph_ = look.glyph;
  // A disabled look drops the action as well, and an enabled look without an action still leaves
  // the button disabled.
  action_ = look.enabled ? std::move(action) : std::function<void()>();
  setEnabled(look.enabled && action_);
  animate(background_, look.active ? 1 : 0, frames_, this);
  update();
}

void ActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor rest = QColor::fromRgba(0x14FFFFFF);
  QColor fill = mix(rest, color_, background_.value());
  if (isDown()) fill = fill.lighter(120);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 14, 14);
  const double t = swap_.value();
  // At t = 0.25 the old content is drawn at 0.75 of its size and the new at 0.25, both in the
  // colours of the current state.
  if (t < 1) paintContent(p, previousLabel_, previousGlyph_, 1 - t);
  paintContent(p, platform::ui::unescapeMnemonics(text()), glyph_, t);
}

void ActionButton::paintContent(QPainter& p, const QString& text, char32_t glyph, double scale) const {
  if (scale <= 0) return;
  const QColor faint = QColor::fromRgba(0x61FFFFFF);
  const QColor iconColor = !isEnabled() ? faint : active_ ? QColor(Qt::white) : color_;
  const QColor textColor = isEnabled() ? QColor(Qt::white) : faint;
  QFont font = this->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(font);
  const int iconSize = 20;
  const int gap = 8;
  // The 32 is 16 of padding at each side. At width 200 the text gets 140; if it needs 60, the
  // total is 88 and the icon starts at 56.
  const int available = width() - 32 - iconSize - gap;
  const QString label = metrics.elidedText(text, Qt::ElideRight, std::max(0, available));
  const int total = iconSize + gap + metrics.horizontalAdvance(label);
  const int left = (width() - total) / 2;
  p.save();
  const QPointF centre = QRectF(rect()).center();
  // Moving the origin to the centre and back makes the content shrink towards the middle and not
  // towards the top left corner.
  p.translate(centre);
  p.scale(scale, scale);
  p.translate(-centre);
  p.setFont(glyphFont(iconSize));
  p.setPen(iconColor);
  p.drawText(QRect(left, 0, iconSize, height()), Qt::AlignCenter, glyphString(glyph));
  p.setFont(font);
  p.setPen(textColor);
  p.drawText(QRect(left + iconSize + gap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, label);
  p.restore();
}

}  // namespace orvane::compare
