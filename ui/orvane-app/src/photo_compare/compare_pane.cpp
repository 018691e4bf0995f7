/*
 * Shows one of the two compared photos, with a letter disc and a decision badge on top and an
 * outline that grows when the pane has focus. show() swaps in a new zoomable viewer when the
 * member's id changes, while setState() restyles what is already there and can run on each
 * refresh. The placing of viewer, disc and badge is done in resizeEvent().
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "compare_helpers.hpp"
#include "orvane_app/photo_compare/media.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

ComparePane::ComparePane(bool isB, QWidget* parent)
    : QWidget(parent), b_(isB), disc_(new QLabel(isB ? QStringLiteral("B") : QStringLiteral("A"), this)),
      badge_(new BadgePill(this)), border_(180, easeOutCubic(), Motion::clock()) {
  setObjectName(isB ? QStringLiteral("compare-pane-b") : QStringLiteral("compare-pane-a"));
  disc_->setFixedSize(22, 22);
  disc_->setAlignment(Qt::AlignCenter);
}

void ComparePane::show(const Map& member, DetailedImage::Loader loader, SharedZoom* zoom,
                       std::function<void()> onPress) {
  const QString id = mediaId(member);
  // A repeated id keeps the present viewer, with its old loader and press callback, so a refresh
  // does not reload the picture or disturb its fade.
  if (viewer_ && id == id_) return;
  id_ = id;
  if (viewer_) {
    viewer_->hide();
    viewer_->deleteLater();
  }
  image_ = new DetailedImage(mediaThumb(member), std::move(loader));
  viewer_ = new ZoomableView(image_, zoom, true, this);
  viewer_->onPress = std::move(onPress);
  viewer_->show();
  // The new viewer has no geometry yet and the pane itself has not changed size, so the layout is
  // run by hand; the event argument is not used.
  resizeEvent(nullptr);
}

double ComparePane::borderWidth() const { return 1 + border_.value(); }

void ComparePane::setState(bool focused, std::optional<BadgeLook> badge) {
  focused_ = focused;
  animate(border_, focused ? 1 : 0, frames_, this);
  disc_->setStyleSheet(focused ? QStringLiteral("background:white;color:#0E1218;border-radius:11px;font-weight:700;")
                               : QStringLiteral("background:rgba(0,0,0,140);color:white;border-radius:11px;font-weight:700;"));
  badge_->setLook(badge);
  badge_->resize(badge_->sizeHint());
}

void ComparePane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = border_.value();
  const double w = 1 + t;
  p.setPen(QPen(mix(QColor::fromRgba(0x33FFFFFF), Qt::white, t), w));
  p.setBrush(Qt::NoBrush);
  // Half the pen is added to the inset, so the outer edge stays 4 px in and the line grows inward:
  // at t = 1 it covers 4 to 6 px and meets the viewer, which starts at 6.
  p.drawRoundedRect(QRectF(rect()).adjusted(4 + w / 2, 4 + w / 2, -4 - w / 2, -4 - w / 2), 14, 14);
}

void ComparePane::resizeEvent(QResizeEvent*) {
  const QRect inner = rect().adjusted(6, 6, -6, -6);
  if (viewer_) {
    viewer_->setGeometry(inner);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(), inner.size()), 12, 12);
    viewer_->setMask(QRegion(clip.toFillPolygon().toPolygon()));
  }
  disc_->move(inner.left() + 8, inner.top() + 8);
  disc_->raise();
  badge_->move(inner.left() + 36, inner.top() + 9);
  badge_->raise();
}

}  // namespace orvane::compare
