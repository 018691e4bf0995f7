/*
 * Keeps two panes in step with the view's current and other member. sync() hands over photos,
 * focus and badges, then arrange() sets the panes in a row or a column. A press goes back to the
 * view through _focusPane(), whose refresh leads to sync() again, so the panes hold no choice of
 * their own.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"

namespace orvane::compare {

namespace {

bool flag(const Map& member, std::string_view key) {
  const Value* v = member.find(key);
  return v && v->get_bool() && *v->get_bool();
}

}  // namespace

ComparePanes::ComparePanes(PhotoCompareView* view, QWidget* parent)
    : QWidget(parent), view_(view), a_(new ComparePane(false, this)), b_(new ComparePane(true, this)) {
  setObjectName(QStringLiteral("compare-panes"));
}

void ComparePanes::sync() {
  QPointer<PhotoCompareView> owner(view_);
  auto loaderFor = [this](const Map& member) {
    DetailedImage::Loader loader;
    // The loader takes copies of the function and the id, so it can run later without the member
    // or this object.
    if (view_->args().loadPreview) loader = [load = view_->args().loadPreview, id = mediaId(member)] { return load(id); };
    return loader;
  };
  SharedZoom* zoom = view_->sharedZoomModel();
  const Map& a = view_->member(view_->current());
  const Map& b = view_->member(view_->other());
  // The panes keep these callbacks, so they check a guarded pointer to the view before using it.
  a_->show(a, loaderFor(a), zoom, [owner] {
    if (owner) owner->_focusPane(false);
  });
  b_->show(b, loaderFor(b), zoom, [owner] {
    if (owner) owner->_focusPane(true);
  });
  const auto decision = [this](const Map& member) {
    const QString id = mediaId(member);
    return Decision{view_->args().isSelected(id), view_->args().isKept(id), view_->args().isLocked(id),
                    flag(member, "suggestedKeep")};
  };
  a_->setState(!view_->focusOther(), badgeFor(decision(a), view_->args().keepLabel));
  b_->setState(view_->focusOther(), badgeFor(decision(b), view_->args().keepLabel));
  arrange();
}

void ComparePanes::arrange() {
  // The current photo's shape decides for both panes; the other photo is not measured.
  const double r = aspectRatio(view_->member(view_->current()));
  row_ = panesInRow(r, width(), height());
  if (row_) {
    const int half = width() / 2;
    a_->setGeometry(0, 0, half, height());
    // The second pane takes the remainder, so a width of 801 splits into 400 and 401 without a
    // gap.
    b_->setGeometry(half, 0, width() - half, height());
  } else {
    const int half = height() / 2;
    a_->setGeometry(0, 0, width(), half);
    b_->setGeometry(0, half, width(), height() - half);
  }
}

void ComparePanes::resizeEvent(QResizeEvent*) { arrange(); }

}  // namespace orvane::compare
