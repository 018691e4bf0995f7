/*
 * Lays out the page where a scan or a restore is prepared, and keeps it in step with the
 * controller. It holds two bodies, a regular one and an advanced one, and sync shows one of them
 * at a time. The regular body is filled from top to bottom: scope card, reassurance box, loading
 * block, the user's folders and a collapsible tools section. Clicks do not edit the page's scope
 * or rows directly; they go to the controller or the call table, and a later sync brings the
 * result back. The flag toolsShown_ links sync and hideEvent, so that the tools section takes its
 * default state once per appearance and then stays as the user left it.
 */
#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>

#include "access_parts.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

using namespace access;

namespace {

// A button whose face is its own layout of widgets.
class LayoutButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // A plain QPushButton sizes itself from its text and icon. This one has neither, so the hint
  // comes from the inner layout; otherwise the button would not make room for its labels.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }

 protected:
  // The base class is not called, so no button face is drawn and the child widgets supply
  // everything visible. What remains to draw is the keyboard focus ring.
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(theme::kBrandBlue), 2));
    // The pen is 2 wide and centred on the outline, so an inset of 1 keeps the whole stroke inside
    // the widget. A 200 by 40 button gets an outline of 198 by 38, with the stroke reaching
    // exactly to the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
};

}  // namespace

// Creates every widget once and connects the clicks; most wording waits for sync. calls_ is set in
// the initialiser list because the body already passes it to the advanced setup, which shares the
// same table.
ScanAccessPage::ScanAccessPage(QWidget* parent)
    : ShellPage(parent), calls_(std::make_shared<AccessCalls>(controllerAccessCalls())) {
  setObjectName(QStringLiteral("scan-access"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  regular_ = new QWidget(this);
  advanced_ = new AdvancedCleanSetup(calls_, this);
  outer->addWidget(regular_);
  outer->addWidget(advanced_);
  // Takes up the spare height, so the visible body stays at the top of the page instead of
  // spreading out.
  outer->addStretch(1);

  auto* column = new QVBoxLayout(regular_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  back_ = headerRow(column, Glyph::lock, eyebrow_, regular_);
  title_ = textLabel(32, 700, QColor(theme::kInk), true, regular_);
  title_->setObjectName(QStringLiteral("scan-access-title"));
  text_ = textLabel(15, 400, QColor(theme::kGrey), true, regular_);
  column->addWidget(title_);
  column->addWidget(text_);

  scope_ = makeCard(regular_, false, 20);
  scope_->setObjectName(QStringLiteral("scan-scope"));
  scope_->body()->setSpacing(10);
  scopeHeading_ = textLabel(16, 600, QColor(theme::kInk), true, scope_);
  usual_ = new ScopeOption(Glyph::laptop, scope_);
  usual_->setObjectName(QStringLiteral("scope-usual-places"));
  folder_ = new ScopeOption(Glyph::folder, scope_);
  folder_->setObjectName(QStringLiteral("scope-folder"));
  choose_ = themedButton(ButtonKind::outlined, nullptr);
  choose_->setObjectName(QStringLiteral("scope-choose-folder"));
  // Appends to the themed sheet instead of replacing it, which would drop the theme's colours and
  // borders. For equally specific rules the later one wins, so this padding and radius take
  // effect.
  choose_->setStyleSheet(choose_->styleSheet() + QStringLiteral("QPushButton { padding: 6px 12px; border-radius: 10px; }"));
  folder_->setTrailing(choose_);
  // The old root on one line, cut with an ellipsis at whatever width the card has.
  previous_ = new LayoutButton(scope_);
  previous_->setObjectName(QStringLiteral("scope-previous-root"));
  previous_->setFlat(true);
  previous_->setCursor(Qt::PointingHandCursor);
  previous_->setFocusPolicy(Qt::StrongFocus);
  auto* previousRow = new QHBoxLayout(previous_);
  previousRow->setContentsMargins(10, 8, 10, 8);
  previousRow->setSpacing(6);
  QLabel* historyGlyph = glyphLabel(Glyph::history, 18, QColor(theme::kBrandBlue), previous_);
  previousText_ = new platform::ui::ElidedLabel({}, 1, previous_);
  previousText_->setObjectName(QStringLiteral("previous-root"));
  previousText_->setFont(themeFont(13, 600));
  previousText_->setColor(QColor(theme::kBrandBlue));
  previousText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Lets the mouse reach the button under the labels, so the whole row acts as one target. The
  // casts give the list a single element type, which the loop needs to deduce it.
  for (QWidget* w : {static_cast<QWidget*>(historyGlyph), static_cast<QWidget*>(previousText_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  previousRow->addWidget(historyGlyph);
  previousRow->addWidget(previousText_, 1);
  scope_->body()->addWidget(scopeHeading_);
  scope_->body()->addWidget(usual_);
  scope_->body()->addWidget(folder_);
  scope_->body()->addWidget(previous_);
  column->addWidget(scope_);

  control_ = new InfoBox(Glyph::shield, regular_);
  column->addWidget(control_);

  loading_ = new QWidget(regular_);
  loading_->setObjectName(QStringLiteral("scan-access-loading"));
  auto* loadingColumn = new QVBoxLayout(loading_);
  loadingColumn->setContentsMargins(0, 0, 0, 0);
  loadingColumn->setSpacing(8);
  loadingColumn->addWidget(progressLine(4, loading_));
  loadingText_ = textLabel(13, 400, QColor(theme::kGrey), true, loading_);
  reload_ = themedButton(ButtonKind::text, loading_);
  reload_->setObjectName(QStringLiteral("reload-locations"));
  loadingColumn->addWidget(loadingText_);
  loadingColumn->addWidget(reload_, 0, Qt::AlignLeft);
  column->addWidget(loading_);

  yourFoldersBox_ = new QWidget(regular_);
  yourFoldersBox_->setObjectName(QStringLiteral("your-folders"));
  auto* yourColumn = new QVBoxLayout(yourFoldersBox_);
  yourColumn->setContentsMargins(0, 4, 0, 0);
  yourColumn->setSpacing(4);
  yourHeading_ = textLabel(16, 600, QColor(theme::kInk), true, yourFoldersBox_);
  yourRows_ = new AccessRowList(yourFoldersBox_);
  yourColumn->addWidget(yourHeading_);
  yourColumn->addWidget(yourRows_);
  column->addWidget(yourFoldersBox_);

  tools_ = new QWidget(regular_);
  tools_->setObjectName(QStringLiteral("scan-access-tools"));
  auto* toolsColumn = new QVBoxLayout(tools_);
  toolsColumn->setContentsMargins(0, 0, 0, 0);
  toolsColumn->setSpacing(0);
  auto* header = new LayoutButton(tools_);
  header->setObjectName(QStringLiteral("scan-access-tools-header"));
  header->setCursor(Qt::PointingHandCursor);
  header->setFocusPolicy(Qt::StrongFocus);
  header->setFlat(true);
  auto* headerRowLayout = new QHBoxLayout(header);
  headerRowLayout->setContentsMargins(0, 10, 8, 10);
  auto* headerText = new QVBoxLayout();
  headerText->setSpacing(2);
  toolsTitle_ = textLabel(16, 600, QColor(theme::kInk), true, header);
  toolsSubtitle_ = textLabel(12, 400, QColor(theme::kGrey), true, header);
  toolsArrow_ = glyphLabel(Glyph::chevron, 22, QColor(theme::kGrey), header);
  for (QWidget* w : {static_cast<QWidget*>(toolsTitle_), static_cast<QWidget*>(toolsSubtitle_), static_cast<QWidget*>(toolsArrow_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  headerText->addWidget(toolsTitle_);
  headerText->addWidget(toolsSubtitle_);
  headerRowLayout->addLayout(headerText, 1);
  headerRowLayout->addWidget(toolsArrow_, 0, Qt::AlignVCenter);
  toolsHeader_ = header;
  toolRows_ = new AccessRowList();
  toolsBox_ = new platform::ui::AnimatedHeight(toolRows_, 220, tools_);
  // Starts closed; sync decides the real state when the section first appears.
  toolsBox_->setOpen(false);
  toolsColumn->addWidget(header);
  toolsColumn->addWidget(toolsBox_);
  column->addWidget(tools_);

  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->leaveScanPreparation();
  });
  QObject::connect(reload_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->reloadScanPreparation(*controller_);
  });
  // Does nothing when no folder is set, since the usual places are then already the scope. An
  // empty optional is what selects them.
  QObject::connect(usual_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->scanRoot) calls_->setScanScope(*controller_, std::nullopt);
  });
  // Opens the chooser only while no folder is set. Once one is, a click on the selected row is
  // ignored and the button inside the row is the way to change it.
  QObject::connect(folder_, &QPushButton::clicked, this, [this] {
    if (controller_ && !controller_->scanRoot) calls_->chooseDifferentFolder(*controller_);
  });
  QObject::connect(choose_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->chooseDifferentFolder(*controller_);
  });
  // Checks previousRoot again at click time, because the controller may have changed since the
  // sync that showed this row.
  QObject::connect(previous_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->previousRoot) calls_->setScanScope(*controller_, controller_->previousRoot);
  });
  // The arrow has to be switched here together with the box, because sync leaves both alone while
  // the section stays visible. That is also what lets the user's choice survive later syncs.
  QObject::connect(header, &QPushButton::clicked, this, [this] {
    toolsBox_->setOpen(!toolsBox_->isOpen());
    setText(toolsArrow_, glyphText(toolsBox_->isOpen() ? static_cast<Glyph>(0xe5ce) : Glyph::chevron));
  });
}

// Gives null when the shell's page is of another type or absent, so callers must test the result.
ScanAccessPage* ScanAccessPage::of(OrvaneShell& shell) { return dynamic_cast<ScanAccessPage*>(shell.scanAccessPage()); }

void ScanAccessPage::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
  const bool advanced = c.advancedPreparation;
  regular_->setVisible(!advanced);
  advanced_->setVisible(advanced);
  if (advanced) {
    // Forgetting the section here makes it open by default again after a return to the regular
    // body. The early return leaves the regular widgets with their old text, hidden.
    toolsShown_ = false;
    advanced_->sync(c);
    return;
  }
  const bool restore = c.restoreSessionId.has_value();
  syncBack(back_, c);
  setText(eyebrow_, orvane::tr(QStringLiteral("LOCAL ANALYSIS")));
  setText(title_, orvane::tr(restore ? QStringLiteral("Prepare restore access") : QStringLiteral("Prepare your scan")));
  setText(text_, orvane::tr(restore ? QStringLiteral("Check access to the recorded Trash location before putting your files back.")
                                    : QStringLiteral("Choose where to look. Scan checks access and starts automatically.")));
  // A restore works on a recorded location, so there is no scope to choose and syncScope is
  // skipped.
  scope_->setVisible(!restore);
  if (!restore) syncScope(c);
  control_->set(QStringLiteral("You stay in control"),
                QStringLiteral("Scanning only reads your files. Nothing is moved or deleted. You review the results and approve "
                               "each cleanup."));

  // An empty list does not end the sync; the sections below still run and decide from the figures
  // whether to show.
  const bool empty = c.accessLocations.empty();
  loading_->setVisible(empty);
  if (empty) {
    setText(loadingText_, orvane::tr(QStringLiteral("Preparing the location list…")));
    setButton(reload_, orvane::tr(QStringLiteral("Reload locations")), Glyph::refresh);
  }
  const AccessFigures f = accessFigures(c);
  // Left out in a restore even when the figures contain such folders, because just the recovery
  // location matters there.
  const bool yours = !empty && !restore && !f.yourFolders.empty();
  yourFoldersBox_->setVisible(yours);
  if (yours) {
    setText(yourHeading_, orvane::tr(QStringLiteral("Your folders")));
    yourRows_->sync(c, f.yourFolders);
  }
  const bool tools = !f.tools.empty();
  tools_->setVisible(tools);
  if (!tools) {
    // Cleared whenever the section vanishes, so its next appearance counts as a new one.
    toolsShown_ = false;
    return;
  }
  if (!toolsShown_) {
    // Opens as the preparation asks each time the section appears.
    toolsShown_ = true;
    // Open for a restore or a chosen folder, closed for the usual places. This runs on first
    // appearance only: picking a folder while the section is already showing does not open it.
    const bool open = restore || c.scanRoot.has_value();
    toolsBox_->setOpen(open);
    setText(toolsArrow_, glyphText(open ? static_cast<Glyph>(0xe5ce) : Glyph::chevron));
  }
  setText(toolsTitle_, orvane::tr(restore ? QStringLiteral("Recovery location") : QStringLiteral("Developer tools, caches & recovery")));
  setText(toolsSubtitle_,
          orvane::tr(restore ? QStringLiteral("Verify the originals before restoring.")
                             : counted(f.toolsIncluded, "location", "locations") +
                                   QStringLiteral(" included · inspect rebuildable files and verify Trash.")));
  // The header button has no text of its own, so assistive tools need the name and description set
  // here. They are copied from the labels, which is why this follows the two setText calls.
  toolsHeader_->setAccessibleName(toolsTitle_->text());
  toolsHeader_->setAccessibleDescription(toolsSubtitle_->text());
  // The rows are updated before the box is refreshed, so that the box works with the new content
  // and not the previous rows.
  toolRows_->sync(c, f.tools);
  toolsBox_->refresh();
}

// Called from sync for regular scans, never for a restore. The scope is read from scanRoot: unset
// means the usual places, set means that one folder.
void ScanAccessPage::syncScope(OrvaneController& c) {
  setText(scopeHeading_, orvane::tr(QStringLiteral("Where to look")));
  // Photo preparation hides the usual places, which leaves the single folder as the scope row on
  // offer.
  usual_->setVisible(!c.preparingPhotos);
  // The last argument here and the one passed to folder_ below are always opposite, so one of the
  // two options is marked as current.
  usual_->set(orvane::tr(QStringLiteral("Usual places on this Mac")),
              orvane::tr(QStringLiteral("Downloads, Desktop, Documents, Movies, developer caches and project folders.")),
              !c.scanRoot.has_value());
  // The chosen path is passed as it is, without tr, since it is data and not wording.
  if (c.scanRoot)
    folder_->set(orvane::tr(QStringLiteral("Just this folder")), *c.scanRoot, true);
  else
    folder_->set(orvane::tr(QStringLiteral("One folder")), orvane::tr(QStringLiteral("Pick any folder to scan on its own.")), false);
  setButton(choose_, orvane::tr(c.scanRoot ? QStringLiteral("Change…") : QStringLiteral("Choose…")));
  // All three controls are locked during a check, so the scope cannot be switched from here while
  // locations are being probed.
  choose_->setEnabled(!c.checkingAccess);
  usual_->setEnabled(!c.checkingAccess);
  folder_->setEnabled(!c.checkingAccess);
  // Optionals compare by presence first, then by value. With previousRoot "/Volumes/Work" and no
  // scanRoot they differ and the row is offered; with scanRoot also "/Volumes/Work" it is hidden,
  // as it would change nothing.
  const bool previous = c.previousRoot && c.previousRoot != c.scanRoot && !c.checkingAccess;
  previous_->setVisible(previous);
  if (previous) {
    const QString again = QStringLiteral("Use ") + *c.previousRoot + QStringLiteral(" again");
    const QString text = orvane::tr(again);
    previousText_->setText(text);
    // The visible label may be cut with an ellipsis, so the accessible name carries the full
    // sentence.
    previous_->setAccessibleName(text);
  }
}

// These getters return the wording of the last regular sync, even while the advanced body is
// showing.
QString ScanAccessPage::titleText() const { return title_->text(); }
QString ScanAccessPage::descriptionText() const { return text_->text(); }
QString ScanAccessPage::toolsTitle() const { return toolsTitle_->text(); }
QString ScanAccessPage::toolsSubtitle() const { return toolsSubtitle_->text(); }

// Lists the rows of the sections in use, folders before tools. isHidden looks at each widget's own
// hidden state, not at whether the page is on screen, and rows inside a collapsed tools box are
// still included.
std::vector<AccessRow*> ScanAccessPage::rows() const {
  if (!advanced_->isHidden()) return advanced_->rows()->rows();
  std::vector<AccessRow*> out;
  if (!yourFoldersBox_->isHidden()) out = yourRows_->rows();
  if (!tools_->isHidden())
    for (AccessRow* row : toolRows_->rows()) out.push_back(row);
  return out;
}

void ScanAccessPage::hideEvent(QHideEvent* event) {
  // A spontaneous hide comes from the window system, for example when the window is minimised, and
  // must not reset the section. When the application hides the page, the flag is cleared and the
  // next regular sync applies the default again.
  if (!event->spontaneous()) toolsShown_ = false;
  ShellPage::hideEvent(event);
}

}  // namespace orvane
