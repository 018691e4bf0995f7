#include "orvane_app/placeholder_pages.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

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

CustomerSessionCard::CustomerSessionCard(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("customer-session-card"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  platform::ui::Card* card = makeCard(this);
  title_ = textLabel(16, 600, QColor(theme::kInk), true, card);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, card);
  card->body()->setSpacing(6);
  card->body()->addWidget(title_);
  card->body()->addWidget(text_);
  outer->addWidget(card);
}

void CustomerSessionCard::sync(OrvaneController& c, OrvaneShell&) {
  setText(title_, orvane::tr(QStringLiteral("Connect iPhone")));
  setText(text_, orvane::tr(c.companionStatus));
}

}  // namespace orvane
