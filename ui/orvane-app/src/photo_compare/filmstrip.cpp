/*
 * Fills a lazy row with one thumbnail per member; a click shows that member in the view.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"

namespace orvane::compare {

Filmstrip::Filmstrip(PhotoCompareView* view, QWidget* parent)
    : LazyRow(view->count(), 56, 8, 16,
              [this](int index, QWidget* row) {
                // This factory reads view_, which is set after the LazyRow base is built, so the
                // base constructor must not call it.
                auto* thumb = new FilmThumb(index, view_->count(), row);
                connect(thumb, &QAbstractButton::clicked, this, [this, index] { view_->_show(index); });
                syncThumb(index, thumb);
                return thumb;
              },
              parent),
      view_(view) {
  setObjectName(QStringLiteral("compare-filmstrip"));
  setFixedHeight(64);
}

FilmThumb* Filmstrip::thumb(int index) const { return static_cast<FilmThumb*>(item(index)); }

void Filmstrip::syncThumb(int index, FilmThumb* thumb) {
  const Map& member = view_->member(index);
  const QString id = mediaId(member);
  const bool marked = view_->args().isSelected(id);
  // Kept is passed on only for an unmarked photo, so a thumbnail gets one mark at most.
  thumb->setState(mediaThumb(member), index == view_->focused(), marked, !marked && view_->args().isKept(id));
}

void Filmstrip::sync() {
  // Thumbnails out of sight do not exist; they get their state from the factory when scrolled in.
  for (int index : built()) syncThumb(index, thumb(index));
}

}  // namespace orvane::compare
