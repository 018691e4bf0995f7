/*
 * Pages through photos laid side by side, with the scroll bar's value as the position. A swipe on
 * a page moves the bar directly; its end picks a page, and an eased animation driven by a timer
 * brings the bar there. The view hears of a new page through the bar's change signal, whether a
 * swipe or the animation moved it.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

#include "compare_helpers.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"

namespace orvane::compare {

using platform::ui::easeOutCubic;
using platform::ui::Motion;

namespace {

QWidget* makePage(PhotoCompareView* view, ComparePager* pager, int start, int index, QWidget* parent) {
  const Map& member = view->member(index);
  DetailedImage::Loader loader;
  if (view->args().loadPreview) {
    // The id is copied, so the loader does not depend on the member record later.
    loader = [load = view->args().loadPreview, id = mediaId(member)] { return load(id); };
  }
  auto* image = new DetailedImage(mediaThumb(member), std::move(loader));
  QPointer<PhotoCompareView> owner(view);
  auto* page = new ZoomablePhoto(image, [owner](bool zoomed) {
    if (owner) owner->onPageZoom(zoomed);
  }, parent);
  page->setObjectName(QStringLiteral("compare-page-%1").arg(index));
  page->onSwipe = [pager](double dx) { pager->swipeBy(dx); };
  page->onSwipeEnd = [pager] { pager->swipeEnd(); };
  if (index == start) page->setProperty("heroTag", view->args().heroPrefix + mediaId(member));
  return page;
}

}  // namespace

ComparePager::ComparePager(PhotoCompareView* view, int startPage, QWidget* parent)
    : LazyRow(view->count(), 0, 0, 0,
              [this, view, startPage](int index, QWidget* row) { return makePage(view, this, startPage, index, row); },
              parent),
      view_(view), start_(startPage), scroll_(280, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("compare-pager"));
  lastPage_ = startPage;
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(scroll_.value())));
    if (!scroll_.running()) frames_.stop();
  });
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int) {
    // A resize moves the bar without turning a page, so the view is not told.
    if (resizing_) return;
    const int now = page();
    if (now != lastPage_) {
      lastPage_ = now;
      view_->onPageChanged(now);
    }
  });
  setSwipeEnabled(true);
}

int ComparePager::page() const {
  const int w = itemWidth();
  // Rounding turns the page at halfway: at width 400 a position of 190 is still page 0 and 200 is
  // page 1.
  return std::clamp(static_cast<int>(std::lround(double(horizontalScrollBar()->value()) / w)), 0,
                    std::max(0, count() - 1));
}

ZoomablePhoto* ComparePager::photo(int index) const { return static_cast<ZoomablePhoto*>(item(index)); }

void ComparePager::setSwipeEnabled(bool on) {
  swipe_ = on;
  // Ends the swipe under way, so that the row does not rest between two pages.
  if (!on && swipeStart_) swipeEnd();
}

void ComparePager::swipeBy(double dx) {
  if (!swipe_ || count() < 2) return;
  frames_.stop();
  if (!swipeStart_) swipeStart_ = horizontalScrollBar()->value();
  // A positive dx lowers the position, towards earlier pages.
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - static_cast<int>(std::lround(dx)));
}

void ComparePager::swipeEnd() {
  if (!swipeStart_) return;
  const int start = *std::exchange(swipeStart_, std::nullopt);
  const int w = itemWidth();
  const int moved = horizontalScrollBar()->value() - start;
  const int from = static_cast<int>(std::lround(double(start) / w));
  // A fifth of a page is enough to turn it; a swipe turns one page at most.
  int target = from;
  // At width 400 the limit is 80: from page 1, a move of 100 ends on page 2 and one of 60 goes
  // back to page 1.
  if (moved > w / 5) target = from + 1;
  if (moved < -w / 5) target = from - 1;
  animateTo(std::clamp(target, 0, count() - 1));
}

void ComparePager::animateTo(int index) {
  const double target = double(index) * itemWidth();
  scroll_.jumpTo(horizontalScrollBar()->value());
  scroll_.setTarget(target, Motion::animationsDisabled() || !isVisible());
  if (!scroll_.running()) {
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(target)));
    return;
  }
  frames_.start();
}

void ComparePager::resizeEvent(QResizeEvent* event) {
  // The position is in pixels, so the page is kept across the new layout: page 2 sits at 800 for
  // items 400 wide and at 1000 for 500. The range is set before the value, which would otherwise
  // be cut to the old limit.
  const int page = lastPage_;
  resizing_ = true;
  LazyRow::resizeEvent(event);
  horizontalScrollBar()->setRange(0, std::max(0, widget()->width() - viewport()->width()));
  horizontalScrollBar()->setValue(page * itemWidth());
  resizing_ = false;
  layoutItems();
}

}  // namespace orvane::compare
