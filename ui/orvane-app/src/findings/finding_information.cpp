/*
 * Shows the details of one finding: its status and recovery tags, the reason, the path if it has
 * one, and buttons for what can be done with it. The constructor builds everything once from a
 * stored copy of the finding's data, and the clicks are passed on to the callbacks in actions_.
 * Afterwards only setBusy() changes the widget, by enabling or disabling the keep button.
 */
#include "orvane_app/findings/finding_information.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "platform/ui/kit.hpp"
#include "orvane_core/strings.hpp"

#include <QPushButton>
#include <QVBoxLayout>

namespace orvane {

namespace {
// A tier other than these two, "protected" for instance, falls through to the neutral colour.
QRgb tierColor(const QString& tier) {
  if (tier == u"recommended") return palette::kSafe;
  if (tier == u"review") return palette::kReview;
  return palette::kNeutral;
}
}  // namespace

FindingInformation::FindingInformation(const Finding& finding, bool busy, FindingActions actions, QWidget* parent)
    : QWidget(parent), data_(finding.data()), actions_(std::move(actions)) {
  // Reads from the member data_ that the keep button's handler uses later, so nothing here depends
  // on the caller's finding outliving the constructor.
  const Finding item(data_);
  setObjectName(QStringLiteral("finding-information"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* tags = new platform::ui::FlowLayout(nullptr, 8, 8);
  // The status tag names the issue when there is one but keeps the tier's colour.
  const QString status = item.issueLabel().isEmpty() ? tierText(item.tier()) : orvane::tr(item.issueLabel());
  auto* statusTag = new Tag(status, QColor::fromRgba(tierColor(item.tier())), std::nullopt, this);
  statusTag->setObjectName(QStringLiteral("status-tag"));
  statusTag->setAccessibleName(status);
  statusTag->setProperty("tagColor", QColor::fromRgba(tierColor(item.tier())));
  auto* recoveryTag = new Tag(recoveryText(item.recovery()), QColor::fromRgba(palette::kNeutral), std::nullopt, this);
  recoveryTag->setObjectName(QStringLiteral("recovery-tag"));
  recoveryTag->setAccessibleName(recoveryText(item.recovery()));
  tags->addWidget(statusTag);
  tags->addWidget(recoveryTag);
  layout->addLayout(tags);

  layout->addSpacing(12);
  // The fallback is chosen before translation, so both texts go through tr() in the same way.
  const QString reason = item.reason().isEmpty() ? QStringLiteral("Review this item before deciding.") : item.reason();
  auto* reasonLabel = plainLabel(orvane::tr(reason), theme::TextStyle{13, 400, 0, 1.5, theme::kInk}, this);
  reasonLabel->setObjectName(QStringLiteral("reason"));
  layout->addWidget(reasonLabel);

  const QString path = item.path();
  if (!path.isEmpty()) {
    layout->addSpacing(10);
    auto* pathLabel = plainLabel(path, theme::TextStyle{12, 400, 0, 0, theme::kGrey}, this);
    pathLabel->setObjectName(QStringLiteral("path"));
    // Lets the path be selected by mouse or keyboard; the default context menu policy leaves the
    // label its own menu for copying.
    pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pathLabel->setContextMenuPolicy(Qt::DefaultContextMenu);
    layout->addWidget(pathLabel);
  }

  layout->addSpacing(12);
  auto* buttons = new platform::ui::FlowLayout(nullptr, 10, 8);
  if (!path.isEmpty()) {
    auto* reveal = themedButton(orvane::tr(QStringLiteral("Show in Finder")), ReviewButtonKind::text, this, glyph::kFolderOpen);
    reveal->setObjectName(QStringLiteral("show-in-finder"));
    // The path is captured by value because the click comes after the constructor has returned.
    // Each callback is tested when clicked, so a caller may leave out those it does not support.
    connect(reveal, &QPushButton::clicked, this, [this, path] {
      if (actions_.reveal) actions_.reveal(path);
    });
    buttons->addWidget(reveal);
  }
  // Does not depend on the path: a finding without one can still offer this button.
  if (item.needsScanAccess()) {
    auto* access = themedButton(orvane::tr(QStringLiteral("Review scan access")), ReviewButtonKind::text, this, glyph::kRadar);
    access->setObjectName(QStringLiteral("review-scan-access"));
    connect(access, &QPushButton::clicked, this, [this] {
      if (actions_.prepareScan) actions_.prepareScan();
    });
    buttons->addWidget(access);
  }
  auto* keep = themedButton(orvane::tr(QStringLiteral("Always keep this item")), ReviewButtonKind::text, this, glyph::kShield);
  keep->setObjectName(QStringLiteral("always-keep"));
  // Being busy blocks only this button; showing the item and reviewing access stay available.
  keep->setEnabled(!busy);
  connect(keep, &QPushButton::clicked, this, [this] {
    if (actions_.exclude) actions_.exclude(Finding(data_));
  });
  buttons->addWidget(keep);
  layout->addLayout(buttons);
}

void FindingInformation::setBusy(bool busy) {
  // The button is found by the object name set in the constructor, so the two strings must stay
  // equal. If they differed, the lookup would give null and the call would quietly do nothing.
  if (auto* keep = findChild<QPushButton*>(QStringLiteral("always-keep"))) keep->setEnabled(!busy);
}

}  // namespace orvane
