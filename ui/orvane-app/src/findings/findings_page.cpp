#include "orvane_app/findings_page.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {
namespace {

QVBoxLayout* cardColumn(QWidget* host, platform::ui::Card** out, bool gradient, int padding) {
  auto* outer = new QVBoxLayout(host);
  outer->setContentsMargins(0, 0, 0, 0);
  platform::ui::Card* card = makeCard(host, gradient, padding);
  outer->addWidget(card);
  *out = card;
  card->body()->setSpacing(8);
  return card->body();
}

}  // namespace

FindingsPage::FindingsPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("findings-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  title_ = textLabel(28, 700, QColor(theme::kInk), true, this);
  text_ = textLabel(13, 400, QColor(theme::kGrey), true, this);
  column->addWidget(title_);
  column->addWidget(text_);
  column->addStretch(1);
  bar_ = new FindingsSelectionBar;
}

ShellBlock* FindingsPage::selectionBar() const { return bar_; }

void FindingsPage::sync(OrvaneController& c, OrvaneShell&) {
  setText(title_, orvane::tr(QStringLiteral("This Mac")));
  setText(text_, orvane::tr(c.findings.empty() ? QStringLiteral("Start a free scan. You see exactly what can go, and why, before anything changes.")
                                       : bytesLabel(c.foundBytes())));
}

ResultsHero::ResultsHero(bool compact, QWidget* parent) : ShellBlock(parent), compact_(compact) {
  setObjectName(QStringLiteral("results-hero"));
  platform::ui::Card* card = nullptr;
  QVBoxLayout* body = cardColumn(this, &card, true, compact ? 24 : 28);
  eyebrow_ = textLabel(12, 700, QColor(theme::kBrandBlue), false, card);
  bytes_ = textLabel(36, 700, QColor(theme::kInk), false, card);
  body->addWidget(eyebrow_);
  body->addWidget(bytes_);
}

void ResultsHero::sync(OrvaneController& c, OrvaneShell&) {
  setText(eyebrow_, orvane::tr(QStringLiteral("SPACE YOU CAN RECLAIM")));
  setText(bytes_, bytesLabel(c.quickCleanBytes()));
}

CleanupSummary::CleanupSummary(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("cleanup-summary"));
  platform::ui::Card* card = nullptr;
  QVBoxLayout* body = cardColumn(this, &card, false, 24);
  title_ = textLabel(21, 700, QColor(theme::kInk), true, card);
  text_ = textLabel(13, 400, QColor(theme::kGrey), true, card);
  body->addWidget(title_);
  body->addWidget(text_);
}

void CleanupSummary::sync(OrvaneController& c, OrvaneShell&) {
  const QString title = !c.issues.isEmpty() ? QStringLiteral("Cleanup needs attention")
                        : c.freedBytes > 0  ? QStringLiteral("Space is back.")
                                            : QStringLiteral("Cleanup finished.");
  setText(title_, orvane::tr(title));
  QString text = bytesLabel(c.freedBytes);
  if (c.awaitingBytes > 0) text += QStringLiteral(" · ") + bytesLabel(c.awaitingBytes);
  setText(text_, text);
}

QString CleanupSummary::headline() const { return title_->text(); }

ShellBlock* makeResultsHero(bool compact, QWidget* parent) { return new ResultsHero(compact, parent); }
ShellBlock* makeCleanupSummary(QWidget* parent) { return new CleanupSummary(parent); }

FindingsSelectionBar::FindingsSelectionBar(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("findings-selection-bar"));
  auto* row = new QHBoxLayout(this);
  text_ = textLabel(13, 600, QColor(theme::kInk), false, this);
  row->addWidget(text_);
}

void FindingsSelectionBar::sync(OrvaneController& c, OrvaneShell&) {
  const QString line = QString::number(c.selected.size()) + QStringLiteral(" selected · ") + bytesLabel(c.selectedBytes());
  setText(text_, orvane::tr(line));
}

}  // namespace orvane
