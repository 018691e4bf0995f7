/*
 * Builds the page that guides the user through turning on Full Disk Access: a status box, four
 * illustrated step cards in a grid, an info box and the rows of locations to include.
 * AdvancedCleanSetup owns the parts, and its sync passes the controller's state down to them, so
 * nothing is filled in before the first sync. The macOS version chooses between two sets of step
 * texts and pictures, and the same choice gives the settings app its name in the status box.
 * Buttons that open the settings go through the shared AccessCalls, while the back button calls
 * the controller directly.
 */
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>

#include <algorithm>

#include "access_accessibility.hpp"
#include "access_parts.hpp"
#include "orvane_app/access/full_disk_access_illustration.hpp"
#include "orvane_app/access/scan_access_page.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/system/system.hpp"

namespace orvane {

using namespace access;

namespace {

// A static inside the function is built at first use, so the override does not depend on the
// start-up order of other globals.
std::optional<QString>& versionOverride() {
  static std::optional<QString> text;
  return text;
}

struct StepText {
  const char* title;
  const char* text;
};

// AdvancedCleanSetup::sync indexes this table by card, so it needs an entry for each of the four
// cards, in the order of the pictures.
constexpr StepText kModernSteps[] = {
    {"Open Full Disk Access",
     "Click Open settings. System Settings opens at Privacy & Security, then choose Full Disk Access."},
    {"Find tarnwell",
     "Look for tarnwell in the list. If it isn’t there, click + under the list, open Applications and choose tarnwell."},
    {"Switch it on", "Turn on the switch next to tarnwell. macOS asks for your password or Touch ID to confirm."},
    {"Quit & Reopen, then check",
     "If macOS asks, choose Quit & Reopen. tarnwell comes back to this page and checks access for you."},
};
// Must keep the same length and order as the modern steps. The last entry is shared, because the
// closing step reads the same in both.
constexpr StepText kLegacySteps[] = {
    {"Open Security & Privacy",
     "Click Open settings. System Preferences opens at Security & Privacy, on the Privacy tab. Choose Full Disk Access on "
     "the left."},
    {"Unlock to make changes", "Click the lock in the bottom-left corner and enter your Mac password."},
    {"Tick tarnwell",
     "Tick the box next to tarnwell. If it isn’t listed, click + under the list, open Applications and choose tarnwell."},
    kModernSteps[3],
};

constexpr int kGap = 14;

// The pale panel behind a step's picture, its top corners following the card's.
class PicturePanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFFF3F5F8));
    // The rectangle runs 16 below the widget with a radius of 15, so the lower curves start 1
    // below the edge and the clip cuts them off. Only the top corners look round.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, 16), 15, 15);
  }
};

}  // namespace

// Reads the first run of digits as the major version: "12.6.1" gives 12 and true, "13.0" gives 13
// and false. Text without digits counts as modern.
bool legacySettings(const QString& versionText) {
  static const QRegularExpression digits(QStringLiteral("[0-9]+"));
  const QRegularExpressionMatch match = digits.match(versionText);
  if (!match.hasMatch()) return false;
  bool ok = false;
  const qlonglong major = match.captured().toLongLong(&ok);
  // A run too long for a number is a version far beyond 12.
  return ok && major <= 12;
}

QString systemVersionText() {
  if (versionOverride()) return *versionOverride();
  const platform::system::SystemVersion v = platform::system::shared_system()->version();
  return QStringLiteral("%1.%2.%3").arg(v.major).arg(v.minor).arg(v.patch);
}

// Passing nullopt removes the override, and systemVersionText reads the real system again.
void setSystemVersionText(std::optional<QString> text) { versionOverride() = std::move(text); }

// ---- status box ------------------------------------------------------------------------

FullDiskAccessStatus::FullDiskAccessStatus(std::shared_ptr<AccessCalls> calls, QWidget* parent)
    : QWidget(parent), calls_(std::move(calls)) {
  setObjectName(QStringLiteral("full-disk-access-status"));
  installAccessAccessibility();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 16, 18, 16);
  row->setSpacing(14);
  icon_ = glyphLabel(kQuestion, 22, QColor(theme::kBrandBlue), this);
  auto* column = new QVBoxLayout();
  column->setSpacing(3);
  title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  column->addWidget(title_);
  column->addWidget(text_);
  settings_ = themedButton(ButtonKind::text, this);
  settings_->setObjectName(QStringLiteral("full-disk-access-status-settings"));
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addLayout(column, 1);
  row->addWidget(settings_, 0, Qt::AlignVCenter);
  // Before the first sync there is no controller, and a click does nothing.
  QObject::connect(settings_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->openSettings(*controller_, QStringLiteral("privacy"));
  });
}

void FullDiskAccessStatus::sync(OrvaneController& c, const QString& settingsName) {
  controller_ = &c;
  // One location with a result is enough to leave the "not checked" state.
  const bool probed = std::any_of(c.accessLocations.begin(), c.accessLocations.end(),
                                  [](const Map& record) { return field(record, "status") != u"unchecked"; });
  // A running check comes first, so old results are not shown as current. "Off" needs both a probe
  // and a block reported by the controller; without a probe the box says that nothing was checked
  // yet.
  if (c.checkingAccess) state_ = State::checking;
  else if (probed && c.advancedAccessBlocked()) state_ = State::off;
  else if (probed) state_ = State::on;
  else state_ = State::notChecked;

  Glyph glyph = kQuestion;
  QRgb color = theme::kBrandBlue;
  QString title;
  QString text;
  switch (state_) {
    case State::checking:
      glyph = kDots;
      title = QStringLiteral("Checking Full Disk Access…");
      text = QStringLiteral("tarnwell is reading each protected area. Nothing is scanned yet.");
      break;
    case State::off: {
      glyph = Glyph::lock;
      color = kAmber;
      const std::int64_t unresolved = c.unresolvedScanLocations();
      title = QStringLiteral("Full Disk Access is off");
      // With 2 unresolved areas this reads "macOS is still blocking 2 areas. Finish the steps in
      // System Settings." on a modern system.
      text = QStringLiteral("macOS is still blocking ") + counted(unresolved, "area", "areas") +
             QStringLiteral(". Finish the steps in ") + settingsName +
             QStringLiteral(". If you just switched it on, quit and reopen tarnwell.");
      break;
    }
    case State::on: {
      glyph = kCheck;
      color = kGreen;
      const std::int64_t ready = c.readyAdvancedLocations();
      title = QStringLiteral("Full Disk Access is on");
      // The verb changes with the noun: 1 gives "1 protected area is ready", 3 gives "3 protected
      // areas are ready".
      text = QString::number(ready) + QStringLiteral(" protected ") +
             (ready == 1 ? QStringLiteral("area is") : QStringLiteral("areas are")) +
             QStringLiteral(" ready. Run advanced clean when you’re ready.");
      break;
    }
    case State::notChecked:
      title = QStringLiteral("Full Disk Access hasn’t been checked yet");
      text = QStringLiteral("Follow the steps below, then press Check Full Disk Access at the bottom.");
      break;
  }
  color_ = QColor(color);
  setText(icon_, glyphText(glyph));
  QPalette palette = icon_->palette();
  palette.setColor(QPalette::WindowText, color_);
  icon_->setPalette(palette);
  const QString shownTitle = orvane::tr(title);
  const QString shownText = orvane::tr(text);
  // Compared before the labels are overwritten; afterwards the texts would be equal and no change
  // would be seen. shown_ is the state of the last announced change.
  const bool changed = title_->text() != shownTitle || text_->text() != shownText || shown_ != state_;
  setText(title_, shownTitle);
  setText(text_, shownText);
  // The box carries both texts itself, so assistive tools can read title and body as one element.
  setAccessibleName(shownTitle);
  setAccessibleDescription(shownText);
  const bool button = state_ == State::off && !c.checkingAccess;
  settings_->setVisible(button);
  if (button) setButton(settings_, orvane::tr(QStringLiteral("Open settings")), Glyph::openInNew);
  // sync may run often with the same state, so the repaint and the announcement are kept for real
  // changes.
  if (changed) {
    shown_ = state_;
    update();
    announceChange(this);
  }
}

QString FullDiskAccessStatus::titleText() const { return title_->text(); }
QString FullDiskAccessStatus::bodyText() const { return text_->text(); }

void FullDiskAccessStatus::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = color_;
  fill.setAlphaF(0.07);
  QColor border = color_;
  border.setAlphaF(0.25);
  p.setBrush(fill);
  p.setPen(QPen(border, 1));
  // Half a pixel of inset keeps the 1 pixel border inside the widget and on pixel centres, where
  // it stays sharp.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// ---- step card -------------------------------------------------------------------------

FullDiskAccessStep::FullDiskAccessStep(int step, QWidget* parent) : platform::ui::Card(parent) {
  setObjectName(QStringLiteral("full-disk-access-step-") + QString::number(step));
  setRadius(16);
  // No card padding, so the picture panel reaches the border; the text part below sets its own
  // margins of 14.
  setPadding(0);
  setBorder(QColor(kLightBorder), 1);
  body()->setSpacing(0);
  auto* panel = new PicturePanel(this);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(12, 12, 12, 12);
  // Starts with the modern picture; set puts in the right one at the page's first sync.
  picture_ = new FullDiskAccessIllustration(step, false, panel);
  // The picture's height follows its width: 320 wide gives 200 high.
  picture_->setAspectRatio(1.6);
  panelLayout->addWidget(picture_);
  body()->addWidget(panel);

  auto* text = new QWidget(this);
  auto* column = new QVBoxLayout(text);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* number = new QLabel(QString::number(step), text);
  number->setFixedSize(22, 22);
  number->setAlignment(Qt::AlignCenter);
  number->setFont(themeFont(11, 700));
  // The radius of 11 is half of the fixed size of 22, which makes the badge a circle.
  number->setStyleSheet(QStringLiteral("QLabel { background: #007AFF; color: white; border-radius: 11px; }"));
  title_ = textLabel(14, 600, QColor(theme::kInk), true, text);
  head->addWidget(number, 0, Qt::AlignTop);
  head->addWidget(title_, 1);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, text);
  column->addLayout(head);
  column->addWidget(text_);
  // The stretch must stay the last item, because setButton inserts just before it. It also keeps
  // the text at the top when a neighbour makes the card taller.
  column->addStretch(1);
  body()->addWidget(text, 1);
}

void FullDiskAccessStep::set(const QString& title, const QString& text, bool legacy) {
  setText(title_, orvane::tr(title));
  setText(text_, orvane::tr(text));
  // Only the legacy flag changes here; the step is fixed when the card is built.
  picture_->set(picture_->step(), legacy);
}

void FullDiskAccessStep::setButton(QPushButton* button) {
  button_ = button;
  // The cast relies on the constructor giving the text's parent a QVBoxLayout; another layout type
  // there would break it.
  auto* column = static_cast<QVBoxLayout*>(text_->parentWidget()->layout());
  button->setParent(text_->parentWidget());
  // With heading, text and stretch the count is 3, so the button goes in at index 2, between the
  // text and the stretch.
  column->insertWidget(column->count() - 1, button, 0, Qt::AlignLeft);
}

QString FullDiskAccessStep::titleText() const { return title_->text(); }
QString FullDiskAccessStep::bodyText() const { return text_->text(); }

// Asks the card's layout for the full height at this width, wrapped texts and picture included;
// StepGrid sizes its rows by this.
int FullDiskAccessStep::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

// ---- step grid -------------------------------------------------------------------------

StepGrid::StepGrid(std::vector<FullDiskAccessStep*> cards, QWidget* parent) : QWidget(parent), cards_(std::move(cards)) {
  setObjectName(QStringLiteral("full-disk-access-steps"));
  // The cards are created without a parent, so this is where they get an owner that deletes them.
  for (FullDiskAccessStep* card : cards_) card->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag the page's layout would not ask for heightForWidth, and the grid would not
  // get taller as the cards wrap.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Goes from 2 columns straight to 4, so that four cards fill their rows at each width.
int StepGrid::columnsFor(int width) { return width >= 1100 ? 4 : width >= 480 ? 2 : 1; }

// Measuring and placing share this code, so the height reported to the layout matches what
// resizeEvent lays out. With apply false nothing moves.
int StepGrid::place(int width, bool apply) const {
  const int columns = columnsFor(width);
  // At 1000 wide there are 2 columns of (1000 - 14) / 2 = 493, and the second starts at 507.
  // Division rounds down, so at 1100 four cards of 264 leave 2 pixels free on the right. The lower
  // bound of 1 keeps the width positive in a very narrow grid.
  const int cardWidth = std::max(1, (width - (columns - 1) * kGap) / columns);
  int y = 0;
  for (std::size_t start = 0; start < cards_.size(); start += static_cast<std::size_t>(columns)) {
    const std::size_t end = std::min(cards_.size(), start + static_cast<std::size_t>(columns));
    int height = 0;
    // Each row is as high as its tallest card, so the cards beside each other end on the same
    // line.
    for (std::size_t i = start; i < end; ++i) height = std::max(height, cards_[i]->heightForWidth(cardWidth));
    if (apply)
      for (std::size_t i = start; i < end; ++i)
        cards_[i]->setGeometry(static_cast<int>(i - start) * (cardWidth + kGap), y, cardWidth, height);
    // The gap is added only when another row follows, so there is no empty strip at the bottom.
    y += height + (end < cards_.size() ? kGap : 0);
  }
  return y;
}

int StepGrid::heightForWidth(int width) const { return place(width, false); }
QSize StepGrid::sizeHint() const { return {960, place(960, false)}; }
QSize StepGrid::minimumSizeHint() const { return {240, 0}; }

void StepGrid::resizeEvent(QResizeEvent* event) {
  // The grid has no layout object, so the cards are moved here by hand. The width comes from the
  // event.
  place(event->size().width(), true);
  QWidget::resizeEvent(event);
}

// ---- the set-up page -------------------------------------------------------------------

AdvancedCleanSetup::AdvancedCleanSetup(std::shared_ptr<AccessCalls> calls, QWidget* parent)
    : QWidget(parent), calls_(std::move(calls)) {
  setObjectName(QStringLiteral("advanced-clean-setup"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  back_ = headerRow(column, Glyph::shield, eyebrow_, this);
  title_ = textLabel(32, 700, QColor(theme::kInk), true, this);
  text_ = textLabel(15, 400, QColor(theme::kGrey), true, this);
  // The member is passed on, because the parameter was already moved from in the initializer list.
  status_ = new FullDiskAccessStatus(calls_, this);
  stepsHeading_ = textLabel(16, 600, QColor(theme::kInk), true, this);
  stepsLine_ = textLabel(13, 400, QColor(theme::kGrey), true, this);
  // Numbered from 1, since the number is printed on the card and chooses its picture. StepGrid
  // becomes the parent below.
  for (int n = 1; n <= 4; ++n) cards_.push_back(new FullDiskAccessStep(n));
  QPushButton* open = themedButton(ButtonKind::outlined);
  open->setObjectName(QStringLiteral("full-disk-access-open-settings"));
  cards_[0]->setButton(open);
  grid_ = new StepGrid(cards_, this);
  info_ = new InfoBox(Glyph::shield, this);
  includeHeading_ = textLabel(16, 600, QColor(theme::kInk), true, this);
  rows_ = new AccessRowList(this);
  column->addWidget(title_);
  column->addWidget(text_);
  column->addWidget(status_);
  column->addSpacing(6);
  column->addWidget(stepsHeading_);
  column->addWidget(stepsLine_);
  column->addWidget(grid_);
  column->addSpacing(6);
  column->addWidget(info_);
  column->addWidget(includeHeading_);
  column->addWidget(rows_);

  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->leaveScanPreparation();
  });
  QObject::connect(open, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->openSettings(*controller_, QStringLiteral("privacy"));
  });
}

void AdvancedCleanSetup::sync(OrvaneController& c) {
  controller_ = &c;
  // Read again at each sync, so a changed override shows up without rebuilding the page.
  const bool legacy = legacySettings(systemVersionText());
  const QString settingsName = legacy ? QStringLiteral("System Preferences") : QStringLiteral("System Settings");
  syncBack(back_, c);
  setText(eyebrow_, orvane::tr(QStringLiteral("ADVANCED CLEAN")));
  setText(title_, orvane::tr(QStringLiteral("Advanced clean")));
  setText(text_, orvane::tr(QStringLiteral(
                     "Go deeper into app data macOS keeps protected: Mail, Messages, Safari, iPhone backups and app "
                     "containers. tarnwell needs Full Disk Access to read them, and you can switch it off again at any time.")));
  status_->sync(c, settingsName);
  setText(stepsHeading_, orvane::tr(QStringLiteral("Turn on Full Disk Access")));
  const QString stepsLine = QStringLiteral("Four steps in ") + settingsName +
                            QStringLiteral(". tarnwell can’t switch this on for you; macOS keeps that choice with you.");
  setText(stepsLine_, orvane::tr(stepsLine));
  // The same flag chooses the texts here and the pictures in set, which keeps the two in
  // agreement.
  const StepText* steps = legacy ? kLegacySteps : kModernSteps;
  for (std::size_t i = 0; i < cards_.size(); ++i)
    cards_[i]->set(QString::fromUtf8(steps[i].title), QString::fromUtf8(steps[i].text), legacy);
  ::orvane::setButton(cards_[0]->button(), orvane::tr(QStringLiteral("Open settings")), Glyph::openInNew);
  // New texts can change the cards' heights while the width stays the same, so the layout has to
  // be told to measure again.
  grid_->updateGeometry();
  info_->set(QStringLiteral("What changes, and what doesn’t"),
             QStringLiteral("tarnwell only reads these areas during a scan you start. They are analysis only: results point you "
                            "to the app that owns the data, and nothing here is moved or deleted automatically. To undo, "
                            "switch tarnwell off in the same Full Disk Access list."));
  setText(includeHeading_, orvane::tr(QStringLiteral("What to include")));
  std::vector<const Map*> records;
  // The pointers lead into c.accessLocations and are used only during this call. Excluded
  // locations are listed too, so that they can be switched on again.
  for (const Map& record : c.accessLocations) records.push_back(&record);
  rows_->sync(c, records);
}

// Returns the line under the steps heading, not the paragraph below the page title.
QString AdvancedCleanSetup::introText() const { return stepsLine_->text(); }

}  // namespace orvane
