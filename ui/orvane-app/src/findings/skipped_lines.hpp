#pragma once
// The lines of a cleanup's skipped items when there are many: one list view
// that draws only the lines in view, so thousands of items cost no widget
// each. Every line is wrapped whole at the list's width, taller rows where it
// needs more than one line; Tab reaches the list and the arrow, page, Home and
// End keys scroll it.

#include <QStringList>

#include "orvane_app/theme.hpp"

class QListView;
class QWidget;

namespace orvane {

// `shownLines` is how many one-line rows the list is tall.
QListView* skippedLinesList(QStringList lines, const theme::TextStyle& style, int shownLines, QWidget* parent);

}  // namespace orvane
