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

ScanAccessPage::ScanAccessPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("scan-access"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  back_ = themedButton(ButtonKind::text, this);
  title_ = textLabel(32, 700, QColor(theme::kInk), true, this);
  text_ = textLabel(15, 400, QColor(theme::kGrey), true, this);
  locations_ = textLabel(13, 400, QColor(theme::kInk), true, this);
  column->addWidget(back_, 0, Qt::AlignLeft);
  column->addWidget(title_);
  column->addWidget(text_);
  column->addWidget(locations_);
  column->addStretch(1);
  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->leaveScanPreparation();
  });
}

void ScanAccessPage::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
  setButton(back_, orvane::tr(c.findings.empty() ? QStringLiteral("Back") : QStringLiteral("Back to results")));
  back_->setEnabled(!c.checkingAccess);
  const bool restore = c.restoreSessionId.has_value();
  setText(title_, orvane::tr(restore ? QStringLiteral("Prepare restore access") : QStringLiteral("Prepare your scan")));
  setText(text_, orvane::tr(restore ? QStringLiteral("Check access to the recorded Trash location before putting your files back.")
                            : QStringLiteral("Choose where to look. Scan checks access and starts automatically.")));
  QStringList titles;
  for (const Map& location : c.accessLocations)
    if (c.includedLocations.contains(textForm(location.find("path")))) titles << orvane::tr(textForm(location.find("title")));
  setText(locations_, titles.join(QStringLiteral(" · ")));
}

ScanAccessActions::ScanAccessActions(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("scan-access-actions"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  line_ = textLabel(13, 600, QColor(theme::kInk), true, this);
  start_ = themedButton(ButtonKind::filled, this);
  start_->setObjectName(QStringLiteral("start-prepared-scan"));
  row->addWidget(line_, 1);
  row->addWidget(start_);
  QObject::connect(start_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->startPreparedScan());
  });
}

void ScanAccessActions::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
  if (c.accessLocations.empty()) {
    setText(line_, orvane::tr(QStringLiteral("Loading scan locations…")));
    start_->hide();
    return;
  }
  setText(line_, orvane::tr(c.checkingAccess ? QStringLiteral("Checking access…") : QStringLiteral("Prepare your scan")));
  setButton(start_, orvane::tr(QStringLiteral("Start a free scan")));
  start_->setVisible(true);
  start_->setEnabled(!c.busy());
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
