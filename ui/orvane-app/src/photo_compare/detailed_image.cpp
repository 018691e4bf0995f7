/*
 * Shows a thumbnail at once, then fades in a more detailed picture if a loader finds one. The
 * constructor starts the loader as a detached task, awaitAnswer() passes its path to answered(),
 * and the decoder's image is kept for paintEvent(). With no loader there is no pill and the
 * thumbnail is the final picture.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QPainter>

#include <algorithm>

#include "compare_helpers.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

DetailedImage::DetailedImage(const QString& thumbnail, Loader loader, QWidget* parent)
    : QWidget(parent),
      thumb_(new ThumbnailImage(ThumbnailImage::Fit::contain, 0, this)),
      fade_(220, easeOutCubic(), Motion::clock()) {
  thumb_->setPath(thumbnail);
  if (!loader) return;
  loading_ = true;
  pill_ = new LoadingPill(this);
  pill_->setShown(true);
  platform::ui::detach(awaitAnswer(QPointer<DetailedImage>(this), loader()));
}

// Works on a guarded pointer because the widget can be destroyed while the task waits; the answer
// is then dropped.
platform::ui::Task<> DetailedImage::awaitAnswer(QPointer<DetailedImage> self,
                                                platform::ui::Task<std::optional<QString>> answer) {
  std::optional<QString> path;
  try {
    path = co_await std::move(answer);
  } catch (...) {
    path.reset();  // a failed load leaves the thumbnail, like no answer
  }
  if (self) self->answered(path);
}

void DetailedImage::answered(const std::optional<QString>& path) {
  loading_ = false;
  if (pill_) pill_->setShown(false);
  if (path && !path->isEmpty()) {
    detailPath_ = *path;
    // Width 0 asks for the picture at its stored size. Passing this widget as receiver lets the
    // decoder drop the answer once the widget is gone.
    ImageDecoder::request(*path, 0, this, [this](const QImage& image) {
      if (image.isNull()) return;  // the thumbnail stays
      detail_ = image;
      fade_.jumpTo(0);
      fade_.setTarget(1, Motion::animationsDisabled());
      runFrames(frames_, this, [this] {
        // Repainting comes before the stop test, so the finished fade still gets its last frame.
        update();
        if (!fade_.running()) frames_.stop();
      });
      update();
    });
  }
  update();
}

void DetailedImage::paintEvent(QPaintEvent*) {
  if (detail_.isNull()) return;
  QPainter p(this);
  p.setOpacity(fade_.value());
  const QSizeF size = detail_.size();
  // The smaller ratio fits the whole picture: 4000 by 3000 in an 800 by 800 widget gives 0.2, so
  // 800 by 600, centred.
  const double scale = std::min(width() / size.width(), height() / size.height());
  QRectF target(QPointF(), size * scale);
  target.moveCenter(QRectF(rect()).center());
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, detail_);
}

void DetailedImage::resizeEvent(QResizeEvent*) {
  thumb_->setGeometry(rect());
  thumb_->lower();
  if (pill_) pill_->move(width() - pill_->width() - 12, height() - pill_->height() - 12);
}

}  // namespace orvane::compare
