/*
 * Shows one fixed title and text in an EmptyState at the top of the page; the constructor keeps
 * the two char pointers without copying the strings, so they must outlive the page, and sync()
 * converts them from UTF-8 on each call.
 */
#include "orvane_app/placeholder_pages.hpp"

#include <QBoxLayout>

#include "orvane_app/blocks.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

PlaceholderPage::PlaceholderPage(const char* key, const char* title, const char* text, QWidget* parent)
    : ShellPage(parent), title_(title), text_(text) {
  setObjectName(QString::fromLatin1(key));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  empty_ = new EmptyState(Glyph::dashboard, this);
  column->addWidget(empty_);
  column->addStretch(1);
}

void PlaceholderPage::sync(OrvaneController&, OrvaneShell&) {
  empty_->set(QString::fromUtf8(title_), QString::fromUtf8(text_));
}

}  // namespace orvane
