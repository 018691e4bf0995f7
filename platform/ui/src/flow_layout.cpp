/*
 * Places items in rows from left to right and starts a new row when the width runs out. One
 * routine, place, does both the measuring and the moving: heightForWidth runs it without touching
 * the items, setGeometry runs it to apply the result, so the two cannot disagree. Empty items,
 * such as hidden widgets, are left out of every size and take no spacing.
 */
#include "platform/ui/kit.hpp"

#include <algorithm>

namespace platform::ui {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  // The layout owns the items in its list; one handed out by takeAt has left the list and is the
  // caller's to delete.
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

// The zero height does no harm, as place reads only the position and width of the rectangle.
int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  int width = 0, height = 0, visible = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // The preferred size is a single row. Spacing goes before each shown item but the first:
    // widths 40 and 60 with spacing 8 give 40 + 68 = 108.
    width += hint.width() + (visible++ ? hSpacing_ : 0);
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

namespace {

// An item at its preferred width, or the line's when that is narrower; an
// item that wraps its text grows taller for the narrower width.
QSize sizeWithin(const QLayoutItem* item, int lineWidth) {
  const QSize hint = item->sizeHint();
  const int width = std::min(hint.width(), lineWidth);
  return {width, item->hasHeightForWidth() ? item->heightForWidth(width) : hint.height()};
}

}  // namespace

int FlowLayout::place(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int y = area.y();
  std::size_t start = 0;
  std::vector<QLayoutItem*> visible;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) visible.push_back(item);
  while (start < visible.size()) {
    // One row: as many items as fit, at least one.
    int x = area.x(), rowHeight = 0;
    std::size_t end = start;
    while (end < visible.size()) {
      const QSize size = sizeWithin(visible[end], area.width());
      // QRect::right() is the last pixel inside, so the edge is one further. In an area 100 wide
      // at 0 with spacing 10, two items of 45 fit: the second starts at 55 and ends at exactly
      // 100.
      if (end > start && x + size.width() > area.right() + 1) break;
      x += size.width() + hSpacing_;
      rowHeight = std::max(rowHeight, size.height());
      ++end;
    }
    if (apply) {
      x = area.x();
      for (std::size_t i = start; i < end; ++i) {
        const QSize size = sizeWithin(visible[i], area.width());
        visible[i]->setGeometry(QRect(x, y + (rowHeight - size.height()) / 2, size.width(), size.height()));
        x += size.width() + hSpacing_;
      }
    }
    y += rowHeight + (end < visible.size() ? vSpacing_ : 0);
    start = end;
  }
  // y began below the top margin, so only the bottom one is still to be added; with no items the
  // result is the two margins.
  return y - rect.y() + contentsMargins().bottom();
}

}  // namespace platform::ui
