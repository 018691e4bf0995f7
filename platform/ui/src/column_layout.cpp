/*
 * Remembers the heights worked out for the two widths computed last, so that repeated layout
 * passes do not measure the whole column again; invalidate() forgets both.
 */
#include "platform/ui/column_layout.hpp"

namespace platform::ui {

const ColumnLayout::Heights& ColumnLayout::at(int width) const {
  for (const Heights& h : heights_)
    if (h.width == width) return h;
  // The newer entry moves down and the older one is dropped, so a layout pass switching between
  // two widths finds both kept.
  heights_[1] = heights_[0];
  heights_[0] = Heights{width, QVBoxLayout::heightForWidth(width), 0};
  // The box layout's minimum asks for the height again, which is now kept.
  heights_[0].minimum = QVBoxLayout::minimumHeightForWidth(width);
  return heights_[0];
}

int ColumnLayout::heightForWidth(int width) const {
  if (!hasHeightForWidth()) return -1;
  return at(width).height;
}

int ColumnLayout::minimumHeightForWidth(int width) const {
  if (!hasHeightForWidth()) return -1;
  return at(width).minimum;
}

void ColumnLayout::invalidate() {
  heights_[0] = heights_[1] = Heights{};
  QVBoxLayout::invalidate();
}

}  // namespace platform::ui
