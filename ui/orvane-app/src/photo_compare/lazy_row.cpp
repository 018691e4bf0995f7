/*
 * Scrolls a horizontal row whose item widgets exist only while they are in view. layoutItems()
 * sizes the row for the full count, builds items that come into view through the factory and drops
 * those that leave; it runs on each resize and scroll. Outside code must therefore expect item()
 * to be null.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QScrollBar>

#include <algorithm>

namespace orvane::compare {

LazyRow::LazyRow(int count, int itemWidth, int spacing, int padding, Make make, QWidget* parent)
    : QScrollArea(parent), count_(count), itemWidth_(itemWidth), spacing_(spacing), padding_(padding),
      make_(std::move(make)), row_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  // The strip and pager lie on the view's dark backdrop.
  setStyleSheet(QStringLiteral("background: transparent;"));
  viewport()->setAutoFillBackground(false);
  row_->setAutoFillBackground(false);
  setWidget(row_);
}

// A width of zero or less means one item per viewport width, with 1 px as the least.
int LazyRow::itemWidth() const { return itemWidth_ > 0 ? itemWidth_ : std::max(1, viewport()->width()); }
int LazyRow::itemLeft(int index) const { return padding_ + index * (itemWidth() + spacing_); }

QWidget* LazyRow::item(int index) const {
  auto it = items_.find(index);
  return it == items_.end() ? nullptr : it->second.data();
}

std::vector<int> LazyRow::built() const {
  std::vector<int> out;
  for (const auto& [index, widget] : items_) {
    // The map holds guarded pointers, so an item deleted elsewhere is skipped here and rebuilt at
    // the next layout.
    if (widget) out.push_back(index);
  }
  return out;
}

void LazyRow::layoutItems() {
  const int w = itemWidth();
  const int h = viewport()->height();
  // Five items of 56 with spacing 8 and padding 16 need 32 + 280 + 32 = 344.
  const int total = count_ > 0 ? 2 * padding_ + count_ * w + (count_ - 1) * spacing_ : 0;
  row_->resize(std::max(total, viewport()->width()), h);
  const int left = horizontalScrollBar()->value();
  const int right = left + viewport()->width();
  for (int i = 0; i < count_; ++i) {
    const int x = itemLeft(i);
    // An item that just touches an edge is out: with left at 72, an item covering 16 to 72 is
    // dropped.
    const bool inView = x < right && x + w > left;
    auto it = items_.find(i);
    if (inView) {
      QWidget* widget = it == items_.end() ? nullptr : it->second.data();
      if (!widget) {
        widget = make_(i, row_);
        items_[i] = widget;
        widget->show();
      }
      widget->setGeometry(x, 0, w, h);
    } else if (it != items_.end()) {
      if (it->second) {
        it->second->hide();
        // Hidden now but deleted from the event loop, since the scroll may have started in this
        // item's own handler.
        it->second->deleteLater();
      }
      items_.erase(it);
    }
  }
}

void LazyRow::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutItems();
}

void LazyRow::scrollContentsBy(int dx, int dy) {
  QScrollArea::scrollContentsBy(dx, dy);
  layoutItems();
}

}  // namespace orvane::compare
