/*
 * Keeps a column of rows in step with a list of records by reusing widgets: rows are added when
 * the list grows and hidden when it shrinks.
 */
#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>

namespace orvane {

AccessRowList::AccessRowList(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

void AccessRowList::sync(OrvaneController& c, const std::vector<const Map*>& records) {
  while (rows_.size() < records.size()) {
    auto* row = new AccessRow(this);
    layout()->addWidget(row);
    rows_.push_back(row);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool used = i < records.size();
    if (used) rows_[i]->sync(c, *records[i], i == 0);
    rows_[i]->setVisible(used);
  }
}

std::vector<AccessRow*> AccessRowList::rows() const {
  std::vector<AccessRow*> out;
  for (AccessRow* row : rows_)
    if (!row->isHidden()) out.push_back(row);
  return out;
}

}  // namespace orvane
