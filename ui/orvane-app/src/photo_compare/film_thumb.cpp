/*
 * Draws one filmstrip button: a cropped picture in a rounded frame, dimmed when marked, outlined
 * when focused, with a small round mark for removal or keeping. setState() stores the flags and
 * starts two animations, and paintEvent() reads their values at each repaint. The picture comes
 * from a hidden child that does the loading and paints on request.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>
#include <QPainterPath>

#include "compare_helpers.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/findings/review_items.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

namespace {

constexpr char32_t kTrashFilled = 0xe872;

}  // namespace

FilmThumb::FilmThumb(int index, int count, QWidget* parent)
    : QAbstractButton(parent),
      image_(new ThumbnailImage(ThumbnailImage::Fit::cover, 160, this)),
      opacity_(180, easeOutCubic(), Motion::clock()),
      outline_(180, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("film-thumb-%1").arg(index));
  // The index counts from 0 and the spoken name from 1, so index 0 of 5 reads as photo 1 of 5.
  setAccessibleName(translatedWith(QStringLiteral("Photo %1 of %2"), {QString::number(index + 1), QString::number(count)}));
  // Checked is how the focused thumbnail reads as selected to assistive tools.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  image_->hide();  // painted through paintInto, clipped to the rounded frame
}

void FilmThumb::setState(const QString& path, bool focused, bool marked, bool kept) {
  image_->setPath(path);
  focused_ = focused;
  marked_ = marked;
  kept_ = kept;
  setChecked(focused);
  animate(opacity_, marked ? 0.45 : 1.0, frames_, this);
  animate(outline_, focused ? 1.0 : 0.0, frames_, this);
  update();
}

void FilmThumb::resizeEvent(QResizeEvent*) { image_->setGeometry(rect()); }

void FilmThumb::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // In the strip's cell of 56 by 64 this leaves a square of 52.
  const QRectF frame = QRectF(rect()).adjusted(2, 6, -2, -6);
  QPainterPath clip;
  clip.addRoundedRect(frame, 8, 8);
  p.save();
  p.setClipPath(clip);
  p.setOpacity(opacity_.value());
  p.fillRect(frame, QColor::fromRgba(0x14FFFFFF));
  // The image repaints this button when its picture arrives.
  image_->paintInto(p, frame);
  // Drops the clip and the opacity together, so the outline and the mark stay at full strength on
  // a dimmed picture.
  p.restore();
  if (outline_.value() > 0) {
    QColor white(Qt::white);
    white.setAlphaF(outline_.value());
    p.setPen(QPen(white, 2));
    // Inset by half the 2 px pen, so the stroke stays inside the frame.
    p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 8, 8);
  }
  if (marked_ || kept_) {
    // A circle of 16 placed 18 in from the corner leaves 2 px on the right and below.
    const QRectF mark(frame.right() - 18, frame.bottom() - 18, 16, 16);
    p.setPen(Qt::NoPen);
    // Marked wins over kept, here and in the glyph.
    p.setBrush(QColor(marked_ ? kRed : kGreen));
    p.drawEllipse(mark);
    p.setFont(glyphFont(11));
    p.setPen(Qt::white);
    p.drawText(mark, Qt::AlignCenter, glyphString(marked_ ? kTrashFilled : kHeartFilled));
  }
}

}  // namespace orvane::compare
