/*
 * Shows how far an access check has come and offers the buttons that act on it. The constructor
 * builds three panels in one column, for loading, for a running check and for the outcome, and
 * leaves their wording to sync. Each sync shows one of the panels, fills in its text and keeps a
 * pointer to the controller. The click handlers use that pointer later and go through the call
 * table, so a click has no effect until a sync has supplied a controller.
 */
#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>
#include <QLabel>

#include "access_parts.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

using namespace access;

ScanAccessActions::ScanAccessActions(std::shared_ptr<AccessCalls> calls, QWidget* parent)
    : ShellBlock(parent), calls_(std::move(calls)) {
  setObjectName(QStringLiteral("scan-access-actions"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  loading_ = textLabel(13, 400, QColor(theme::kGrey), true, this);
  column->addWidget(loading_);

  checking_ = new QWidget(this);
  auto* checkingColumn = new QVBoxLayout(checking_);
  checkingColumn->setContentsMargins(0, 0, 0, 0);
  checkingColumn->setSpacing(6);
  bar_ = progressLine(4, checking_);
  checkingLine_ = textLabel(13, 600, QColor(theme::kInk), true, checking_);
  hint_ = textLabel(12, 400, QColor(theme::kGrey), true, checking_);
  stop_ = themedButton(ButtonKind::text, checking_);
  stop_->setObjectName(QStringLiteral("stop-access-check"));
  checkingColumn->addWidget(bar_);
  checkingColumn->addWidget(checkingLine_);
  checkingColumn->addWidget(hint_);
  checkingColumn->addWidget(stop_, 0, Qt::AlignLeft);
  column->addWidget(checking_);

  ready_ = new QWidget(this);
  auto* readyColumn = new QVBoxLayout(ready_);
  readyColumn->setContentsMargins(0, 0, 0, 0);
  readyColumn->setSpacing(4);
  headline_ = textLabel(14, 600, QColor(theme::kInk), true, ready_);
  headline_->setObjectName(QStringLiteral("scan-access-headline"));
  detail_ = textLabel(12, 400, QColor(theme::kGrey), true, ready_);
  auto* buttons = new QWidget(ready_);
  auto* flow = new platform::ui::FlowLayout(buttons, 12, 12);
  check_ = themedButton(ButtonKind::outlined, buttons);
  check_->setObjectName(QStringLiteral("check-access"));
  settings_ = themedButton(ButtonKind::text, buttons);
  settings_->setObjectName(QStringLiteral("open-access-settings"));
  start_ = themedButton(ButtonKind::filled, buttons);
  start_->setObjectName(QStringLiteral("start-prepared-scan"));
  flow->addWidget(check_);
  flow->addWidget(settings_);
  flow->addWidget(start_);
  readyColumn->addWidget(headline_);
  readyColumn->addWidget(detail_);
  readyColumn->addSpacing(6);
  readyColumn->addWidget(buttons);
  column->addWidget(ready_);

  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->stopAccessCheck(*controller_);
  });
  QObject::connect(check_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->checkScanAccess(*controller_);
  });
  QObject::connect(settings_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->openSettings(*controller_, settingsSection_);
  });
  QObject::connect(start_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->startPreparedScan(*controller_);
  });
}

// Keeps the address of c, not a copy, so the controller has to outlive this block or be replaced
// by a later sync before the next click.
void ScanAccessActions::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
  // An empty location list wins over a running check: with no locations and checkingAccess set,
  // the loading line shows and the other two panels stay hidden.
  const bool empty = c.accessLocations.empty();
  loading_->setVisible(empty);
  checking_->setVisible(!empty && c.checkingAccess);
  ready_->setVisible(!empty && !c.checkingAccess);
  if (empty) {
    setText(loading_, orvane::tr(QStringLiteral("Loading scan locations…")));
    return;
  }
  const bool restore = c.restoreSessionId.has_value();
  const bool advanced = c.advancedPreparation;
  if (c.checkingAccess) {
    // Fallback wording for when no location id is set or no record matches it; the line then reads
    // "Checking access…". With a matching record titled Downloads it reads "Checking Downloads…".
    QString what = QStringLiteral("access");
    for (const Map& record : c.accessLocations)
      if (c.checkingLocationId && field(record, "id") == *c.checkingLocationId) {
        what = field(record, "title");
        break;
      }
    // The title is joined in before translation, so tr receives the finished sentence and not a
    // template with a gap.
    const QString line = QStringLiteral("Checking ") + what + QStringLiteral("…");
    setText(checkingLine_, orvane::tr(line));
    setText(hint_, orvane::tr(advanced ? QStringLiteral("Reading only. Full Disk Access is a single switch in System Settings, so "
                                                        "macOS shows no pop-up here.")
                                       : QStringLiteral("macOS may ask for permission. Allow or deny each request; scanning starts "
                                                        "automatically when these checks finish.")));
    // Stopping means something different by mode: advanced preparation and restore end the setup,
    // while in a plain scan the check is part of the scan, so the button cancels that.
    setButton(stop_, orvane::tr(advanced || restore ? QStringLiteral("Stop access setup") : QStringLiteral("Cancel scan")));
    return;
  }
  // Worked out once and handed to the headline, the detail and the start label, so all three
  // describe the same snapshot.
  const AccessFigures f = accessFigures(c);
  setText(headline_, orvane::tr(accessHeadline(c, f)));
  setText(detail_, orvane::tr(accessDetail(c, f)));

  // A plain scan gets no manual check button; it has just the start button, plus settings when
  // something is blocked.
  check_->setVisible(advanced || restore);
  if (advanced || restore) {
    QString label;
    if (advanced) label = f.probed ? QStringLiteral("Check Full Disk Access again") : QStringLiteral("Check Full Disk Access");
    else label = f.probed ? QStringLiteral("Check Trash access again") : QStringLiteral("Check Trash access");
    setButton(check_, orvane::tr(label), Glyph::lockOpen);
  }
  // Advanced preparation never shows this button, even when a location is blocked.
  const bool settings = !advanced && f.blocked;
  settings_->setVisible(settings);
  if (settings) {
    // The click handler reads settingsSection_, so it is set together with the label. A blocked
    // location that needs Full Disk Access gives "privacy", any other gives "folders".
    settingsSection_ = f.blockedNeedsFullDisk ? QStringLiteral("privacy") : QStringLiteral("folders");
    setButton(settings_,
              orvane::tr(f.blockedNeedsFullDisk ? QStringLiteral("Open Full Disk Access settings")
                                                : QStringLiteral("Open Files & Folders settings")),
              Glyph::openInNew);
  }
  setButton(start_, orvane::tr(accessPrimaryLabel(c, f)), restore ? Glyph::restore : Glyph::radar);
  // Restore is tested first and asks the controller; advanced needs one ready location, a plain
  // scan one included location. With ready 0 and included 3, a plain scan can start but an
  // advanced one cannot.
  start_->setEnabled(restore ? c.recoveryAccessReady() : advanced ? f.ready >= 1 : f.included >= 1);
}

// isVisibleTo ignores whether this block itself is on screen, so the text is also returned while a
// parent is hidden. Once loading is over the result is an empty string.
QString ScanAccessActions::loadingText() const { return loading_->isVisibleTo(this) ? loading_->text() : QString(); }
// Unlike loadingText, this and the getters below do not look at visibility. They return the text
// of the last sync that filled their panel, which may be older than the current state.
QString ScanAccessActions::headlineText() const { return headline_->text(); }
QString ScanAccessActions::detailText() const { return detail_->text(); }
QString ScanAccessActions::checkingText() const { return checkingLine_->text(); }
QString ScanAccessActions::hintText() const { return hint_->text(); }

}  // namespace orvane
