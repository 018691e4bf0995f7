/*
 * Paints a picture scaled into an area, or a glyph when there is none to show. setPath requests a
 * decode whose callback stores the image and status, and paintInto draws from those, for this
 * widget or for another one that calls it.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include <algorithm>

#include "compare_helpers.hpp"
#include "orvane_app/blocks.hpp"

namespace orvane::compare {

namespace {

constexpr char32_t kPlaceholderGlyph = 0xe3f4;  // image
constexpr char32_t kBrokenGlyph = 0xe3ad;       // broken_image

}  // namespace

ThumbnailImage::ThumbnailImage(Fit fit, int decodeWidth, QWidget* parent)
    : QWidget(parent), fit_(fit), width_(decodeWidth) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ThumbnailImage::setPath(const QString& path) {
  if (path == path_ && status_ != Status::placeholder) return;
  path_ = path;
  // A decode that finishes after a later setPath carries an old number and is dropped, so it can't
  // replace the newer picture.
  const int generation = ++generation_;
  if (path.isEmpty()) {
    status_ = Status::placeholder;
    image_ = QImage();
    update();
    return;
  }
  // image_ is left alone here, so the previous picture stays on screen until the new decode
  // answers.
  status_ = Status::loading;
  ImageDecoder::request(path, width_, this, [this, generation](const QImage& image) {
    if (generation != generation_) return;
    image_ = image;
    status_ = image.isNull() ? Status::broken : Status::ready;
    update();
    // Kept hidden, the picture is painted by the widget that holds it.
    if (isHidden() && parentWidget()) parentWidget()->update();
  });
}

void ThumbnailImage::paintInto(QPainter& p, const QRectF& area) const {
  if (!image_.isNull()) {
    const QSizeF size = image_.size();
    // For a 400x200 picture in a 100x100 area, contain scales by 0.25 to 100x50; otherwise 0.5
    // gives 200x100, and the clip cuts the sides.
    const double scale = fit_ == Fit::contain ? std::min(area.width() / size.width(), area.height() / size.height())
                                              : std::max(area.width() / size.width(), area.height() / size.height());
    QRectF target(QPointF(), size * scale);
    target.moveCenter(area.center());
    p.save();
    p.setClipRect(area, Qt::IntersectClip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
    p.restore();
    return;
  }
  if (status_ == Status::loading) return;
  p.save();
  p.setFont(glyphFont(40));
  p.setPen(QColor::fromRgba(0x61FFFFFF));
  p.drawText(area, Qt::AlignCenter, glyphString(status_ == Status::broken ? kBrokenGlyph : kPlaceholderGlyph));
  p.restore();
}

void ThumbnailImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintInto(p, rect());
}

}  // namespace orvane::compare
