#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "access_accessibility.hpp"
#include "access_parts.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

using namespace access;

namespace access {

QString field(const Map& record, const char* key) { return textForm(record.find(key)); }

bool included(const OrvaneController& c, const Map& record) { return c.includedLocations.contains(field(record, "path")); }

QString counted(std::int64_t n, const char* singular, const char* plural) {
  return QString::number(n) + u' ' + QString::fromUtf8(n == 1 ? singular : plural);
}

QPushButton* headerRow(QBoxLayout* column, Glyph eyebrowGlyph, QLabel*& eyebrow, QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  QPushButton* back = themedButton(ButtonKind::text, parent);
  back->setObjectName(QStringLiteral("scan-access-back"));
  row->addWidget(back);
  row->addStretch(1);
  row->addWidget(glyphLabel(eyebrowGlyph, 16, QColor(theme::kBrandBlue), parent));
  eyebrow = textLabel(12, 600, QColor(theme::kBrandBlue), false, parent);
  QFont font = eyebrow->font();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  eyebrow->setFont(font);
  row->addWidget(eyebrow);
  column->addLayout(row);
  return back;
}

void syncBack(QPushButton* back, const OrvaneController& c) {
  setButton(back, orvane::tr(c.findings.empty() ? QStringLiteral("Back") : QStringLiteral("Back to results")), kBack);
  back->setEnabled(!c.checkingAccess);
}

}  // namespace access

namespace {

bool isRecovery(const Map& record) { return field(record, "kind") == u"recovery"; }

bool yourFolder(const Map& record) {
  const QString kind = field(record, "kind");
  return kind == u"personal" || kind == u"selected" || field(record, "id") == u"selected";
}

platform::ui::Task<> recheck(OrvaneController& c) { co_await c.checkScanAccess(true); }

}  // namespace

AccessCalls controllerAccessCalls() {
  using platform::ui::detach;
  return AccessCalls{
      .setScanScope = [](OrvaneController& c, std::optional<QString> root) { detach(c.setScanScope(std::move(root))); },
      .chooseDifferentFolder = [](OrvaneController& c) { detach(c.chooseDifferentFolder()); },
      .reloadScanPreparation = [](OrvaneController& c) { detach(c.reloadScanPreparation()); },
      .checkScanAccess = [](OrvaneController& c) { detach(recheck(c)); },
      .stopAccessCheck = [](OrvaneController& c) { detach(c.stopAccessCheck()); },
      .startPreparedScan = [](OrvaneController& c) { detach(c.startPreparedScan()); },
      .openSettings = [](OrvaneController& c, QString section) { detach(c.openSettings(std::move(section))); },
  };
}

AccessFigures accessFigures(const OrvaneController& c) {
  AccessFigures f;
  for (const Map& record : c.accessLocations) {
    const bool in = included(c, record);
    const QString status = field(record, "status");
    if (yourFolder(record)) f.yourFolders.push_back(&record);
    else if (!isTrue(record.find("advanced"))) {
      f.tools.push_back(&record);
      if (in) ++f.toolsIncluded;
    }
    if (in && !isRecovery(record)) ++f.included;
    if (status == u"missing") ++f.notPresent;
    if (status != u"unchecked") f.probed = true;
    if (in && (status == u"denied" || status == u"unavailable")) {
      f.blocked = true;
      const QString kind = field(record, "kind");
      if (kind == u"analysis" || kind == u"recovery") f.blockedNeedsFullDisk = true;
    }
  }
  f.ready = static_cast<std::int64_t>(c.readyScanLocations().size());
  f.unresolved = c.unresolvedScanLocations();
  return f;
}

QString accessHeadline(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId)
    return c.recoveryAccessReady() ? QStringLiteral("Trash access is ready.") : QStringLiteral("Check Trash access to continue.");
  const auto still = [&](const char* what) {
    if (f.unresolved < 1) return QString();
    return QStringLiteral(" · ") + QString::number(f.unresolved) + QStringLiteral(" still ") +
           (f.unresolved == 1 ? QStringLiteral("needs") : QStringLiteral("need")) + QString::fromUtf8(what);
  };
  if (c.advancedPreparation) {
    if (!f.probed) return QStringLiteral("Turn on Full Disk Access, then check it here.");
    return QString::number(f.ready) + QStringLiteral(" protected ") + (f.ready == 1 ? QStringLiteral("area") : QStringLiteral("areas")) +
           QStringLiteral(" ready") + still(" Full Disk Access");
  }
  if (f.probed)
    return QString::number(f.ready) + QStringLiteral(" scan ") +
           (f.ready == 1 ? QStringLiteral("location") : QStringLiteral("locations")) + QStringLiteral(" ready") + still(" access");
  return counted(f.included, "location", "locations") + QStringLiteral(" selected");
}

QString accessDetail(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId) return QStringLiteral("Only verified recorded files will be restored. Unavailable items will be skipped.");
  if (c.advancedPreparation)
    return QStringLiteral(
        "Advanced clean only reads these areas. Results are for review in the app that owns them; nothing here is removed "
        "automatically.");
  const QString rest = QStringLiteral(
      "Scan checks access first, then scans available selected locations. Unavailable locations are skipped.");
  if (f.notPresent < 1) return rest;
  return QString::number(f.notPresent) + QStringLiteral(" folders are not present on this Mac. ") + rest;
}

QString accessPrimaryLabel(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId) return QStringLiteral("Continue restore");
  if (c.advancedPreparation) return QStringLiteral("Run advanced clean");
  // Whole singular and plural texts: a bare "s" slot cannot be translated.
  if (f.included == 1) return QStringLiteral("Scan 1 location");
  return QStringLiteral("Scan ") + QString::number(f.included) + QStringLiteral(" locations");
}

// ---- scope option --------------------------------------------------------------------

ScopeOption::ScopeOption(Glyph glyph, QWidget* parent)
    : QPushButton(parent), glyph_(glyph), shade_(200, easeOutCubic(), Motion::clock()), ticker_(this) {
  installAccessAccessibility();
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFlat(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  radio_ = glyphLabel(kRadioOff, 20, QColor(theme::kGrey), this);
  icon_ = glyphLabel(glyph, 22, QColor(theme::kGrey), this);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
  subtitle_ = new platform::ui::Label({}, this);
  subtitle_->setFont(themeFont(12, 400));
  subtitle_->setColor(QColor(theme::kGrey));
  subtitle_->setMaxLines(2);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  for (QWidget* w : {static_cast<QWidget*>(radio_), static_cast<QWidget*>(icon_), static_cast<QWidget*>(title_),
                     static_cast<QWidget*>(subtitle_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(radio_, 0, Qt::AlignVCenter);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addLayout(column, 1);
  shade_.jumpTo(0);
}

void ScopeOption::set(const QString& title, const QString& subtitle, bool selected) {
  orvane::setText(title_, title);
  subtitle_->setText(subtitle);
  setAccessibleName(title);
  setAccessibleDescription(subtitle);
  setChecked(selected);
  if (selected != selected_) {
    selected_ = selected;
    radio_->setText(glyphText(selected ? kRadioOn : kRadioOff));
    const QColor mark(selected ? theme::kBrandBlue : theme::kGrey);
    for (QLabel* glyph : {radio_, icon_}) {
      QPalette palette = glyph->palette();
      palette.setColor(QPalette::WindowText, mark);
      glyph->setPalette(palette);
    }
    shade_.setTarget(selected ? 1 : 0, Motion::animationsDisabled());
    ticker_.start([this] { return shade_.running(); });
    update();
  }
}

void ScopeOption::setTrailing(QWidget* trailing) {
  trailing->setParent(this);
  static_cast<QBoxLayout*>(layout())->addWidget(trailing, 0, Qt::AlignVCenter);
}

QString ScopeOption::titleText() const { return title_->text(); }
QString ScopeOption::subtitleText() const { return subtitle_->text(); }
QSize ScopeOption::sizeHint() const { return layout()->sizeHint(); }
QSize ScopeOption::minimumSizeHint() const { return layout()->minimumSize(); }

void ScopeOption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = shade_.value();
  auto mix = [t](QColor a, QColor b) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
  };
  const double border = selected_ ? 1.5 : 1.0;
  const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
  p.setBrush(mix(Qt::white, QColor(kPaleBlue)));
  p.setPen(QPen(selected_ ? QColor(theme::kBrandBlue) : QColor(kLightBorder), border));
  p.drawRoundedRect(box, 14, 14);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(theme::kBrandBlue), 2));
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 13, 13);
  }
}

// ---- access row ----------------------------------------------------------------------

AccessRow::AccessRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("access-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 12, 0, 12);
  row->setSpacing(12);
  include_ = new QCheckBox(this);
  include_->setObjectName(QStringLiteral("access-row-include"));
  include_->setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
  path_ = textLabel(11, 400, QColor(theme::kGrey), true, this);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  note_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  column->addWidget(title_);
  column->addWidget(path_);
  column->addWidget(note_);
  status_ = new QWidget(this);
  status_->setObjectName(QStringLiteral("access-row-status"));
  status_->setFocusPolicy(Qt::TabFocus);
  auto* statusRow = new QHBoxLayout(status_);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(4);
  statusIcon_ = glyphLabel(kDots, 16, QColor(theme::kGrey), status_);
  statusLabel_ = textLabel(12, 600, QColor(theme::kGrey), false, status_);
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(statusLabel_);
  row->addWidget(include_, 0, Qt::AlignTop);
  row->addLayout(column, 1);
  row->addWidget(status_, 0, Qt::AlignTop);
  QObject::connect(include_, &QCheckBox::clicked, this, [this](bool on) {
    if (controller_) controller_->includeScanLocation(location_, on);
  });
}

void AccessRow::sync(OrvaneController& c, const Map& location, bool first) {
  controller_ = &c;
  location_ = location;
  if (first != first_) {
    first_ = first;
    update();
  }
  const QString title = field(location, "title");
  const QString path = field(location, "path");
  const QString status = field(location, "status");
  const bool in = c.includedLocations.contains(path);
  const bool checking = c.checkingLocationId && *c.checkingLocationId == field(location, "id");
  QString label;
  if (checking) label = QStringLiteral("Checking access");
  else if (!in) label = QStringLiteral("Excluded");
  else if (status == u"ready") label = QStringLiteral("Ready");
  else if (status == u"missing") label = QStringLiteral("Not present");
  else if (status == u"denied") label = QStringLiteral("Access denied");
  else if (status == u"unavailable") label = QStringLiteral("Unavailable");
  else label = QStringLiteral("Needs access check");
  const Glyph glyph = checking ? kDots : !in ? kRemove : status == u"ready" ? kCheck : Glyph::lock;
  const QColor tone(in && status == u"ready" && !checking ? kGreen : theme::kGrey);
  setText(statusIcon_, glyphText(glyph));
  setText(statusLabel_, orvane::tr(label));
  for (QLabel* l : {statusIcon_, statusLabel_}) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, tone);
    l->setPalette(palette);
  }
  status_->setAccessibleName(orvane::tr(title + QStringLiteral(": ") + label));

  include_->setChecked(in);
  const QString includeName = QStringLiteral("Include ") + title;
  include_->setAccessibleName(orvane::tr(includeName));
  include_->setEnabled(!c.checkingAccess);
  setText(title_, orvane::tr(title));
  setText(path_, path);

  QString note;
  if (!in && c.advancedPreparation) {
    for (const Map& other : c.accessLocations) {
      const QString otherPath = field(other, "path");
      if (c.includedLocations.contains(otherPath) && path.startsWith(otherPath + u'/')) {
        const QString covered = QStringLiteral("Already covered by ") + field(other, "title") + u'.';
        note = orvane::tr(covered);
        break;
      }
    }
  } else if (in) {
    if (auto reason = stringValue(location.find("reason")); reason && !reason->isEmpty()) note = orvane::tr(*reason);
  }
  setText(note_, note);
  note_->setVisible(!note.isEmpty());
}

QString AccessRow::statusText() const { return statusLabel_->text(); }
QString AccessRow::statusGlyph() const { return statusIcon_->text(); }
QString AccessRow::titleText() const { return title_->text(); }
QString AccessRow::noteText() const { return note_->isVisibleTo(const_cast<AccessRow*>(this)) ? note_->text() : QString(); }

void AccessRow::paintEvent(QPaintEvent*) {
  if (first_) return;
  QPainter p(this);
  p.fillRect(QRect(0, 0, width(), 1), QColor(theme::kDivider));
}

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

// ---- the page --------------------------------------------------------------------------

namespace {

// A button whose face is its own layout of widgets.
class LayoutButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(theme::kBrandBlue), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
};

}  // namespace

ScanAccessPage::ScanAccessPage(QWidget* parent)
    : ShellPage(parent), calls_(std::make_shared<AccessCalls>(controllerAccessCalls())) {
  setObjectName(QStringLiteral("scan-access"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  regular_ = new QWidget(this);
  advanced_ = new AdvancedCleanSetup(calls_, this);
  outer->addWidget(regular_);
  outer->addWidget(advanced_);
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
  previousText_->setFont(themeFont(13, 600));
  previousText_->setColor(QColor(theme::kBrandBlue));
  previousText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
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
  loadingColumn->addWidget(new platform::ui::ProgressLine(4, loading_));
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
  QObject::connect(usual_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->scanRoot) calls_->setScanScope(*controller_, std::nullopt);
  });
  QObject::connect(folder_, &QPushButton::clicked, this, [this] {
    if (controller_ && !controller_->scanRoot) calls_->chooseDifferentFolder(*controller_);
  });
  QObject::connect(choose_, &QPushButton::clicked, this, [this] {
    if (controller_) calls_->chooseDifferentFolder(*controller_);
  });
  QObject::connect(previous_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->previousRoot) calls_->setScanScope(*controller_, controller_->previousRoot);
  });
  QObject::connect(header, &QPushButton::clicked, this, [this] {
    toolsBox_->setOpen(!toolsBox_->isOpen());
    setText(toolsArrow_, glyphText(toolsBox_->isOpen() ? static_cast<Glyph>(0xe5ce) : Glyph::chevron));
  });
}

ScanAccessPage* ScanAccessPage::of(OrvaneShell& shell) { return dynamic_cast<ScanAccessPage*>(shell.scanAccessPage()); }

void ScanAccessPage::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
  const bool advanced = c.advancedPreparation;
  regular_->setVisible(!advanced);
  advanced_->setVisible(advanced);
  if (advanced) {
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
  scope_->setVisible(!restore);
  if (!restore) syncScope(c);
  control_->set(QStringLiteral("You stay in control"),
                QStringLiteral("Scanning only reads your files. Nothing is moved or deleted. You review the results and approve "
                               "each cleanup."));

  const bool empty = c.accessLocations.empty();
  loading_->setVisible(empty);
  if (empty) {
    setText(loadingText_, orvane::tr(QStringLiteral("Preparing the location list…")));
    setButton(reload_, orvane::tr(QStringLiteral("Reload locations")), Glyph::refresh);
  }
  const AccessFigures f = accessFigures(c);
  const bool yours = !empty && !restore && !f.yourFolders.empty();
  yourFoldersBox_->setVisible(yours);
  if (yours) {
    setText(yourHeading_, orvane::tr(QStringLiteral("Your folders")));
    yourRows_->sync(c, f.yourFolders);
  }
  const bool tools = !f.tools.empty();
  tools_->setVisible(tools);
  if (!tools) {
    toolsShown_ = false;
    return;
  }
  if (!toolsShown_) {
    // Opens as the preparation asks each time the section appears.
    toolsShown_ = true;
    const bool open = restore || c.scanRoot.has_value();
    toolsBox_->setOpen(open);
    setText(toolsArrow_, glyphText(open ? static_cast<Glyph>(0xe5ce) : Glyph::chevron));
  }
  setText(toolsTitle_, orvane::tr(restore ? QStringLiteral("Recovery location") : QStringLiteral("Developer tools, caches & recovery")));
  setText(toolsSubtitle_,
          orvane::tr(restore ? QStringLiteral("Verify the originals before restoring.")
                             : counted(f.toolsIncluded, "location", "locations") +
                                   QStringLiteral(" included · inspect rebuildable files and verify Trash.")));
  toolsHeader_->setAccessibleName(toolsTitle_->text());
  toolsHeader_->setAccessibleDescription(toolsSubtitle_->text());
  toolRows_->sync(c, f.tools);
  toolsBox_->refresh();
}

void ScanAccessPage::syncScope(OrvaneController& c) {
  setText(scopeHeading_, orvane::tr(QStringLiteral("Where to look")));
  usual_->setVisible(!c.preparingPhotos);
  usual_->set(orvane::tr(QStringLiteral("Usual places on this Mac")),
              orvane::tr(QStringLiteral("Downloads, Desktop, Documents, Movies, developer caches and project folders.")),
              !c.scanRoot.has_value());
  if (c.scanRoot)
    folder_->set(orvane::tr(QStringLiteral("Just this folder")), *c.scanRoot, true);
  else
    folder_->set(orvane::tr(QStringLiteral("One folder")), orvane::tr(QStringLiteral("Pick any folder to scan on its own.")), false);
  setButton(choose_, orvane::tr(c.scanRoot ? QStringLiteral("Change…") : QStringLiteral("Choose…")));
  choose_->setEnabled(!c.checkingAccess);
  usual_->setEnabled(!c.checkingAccess);
  folder_->setEnabled(!c.checkingAccess);
  const bool previous = c.previousRoot && c.previousRoot != c.scanRoot && !c.checkingAccess;
  previous_->setVisible(previous);
  if (previous) {
    const QString again = QStringLiteral("Use ") + *c.previousRoot + QStringLiteral(" again");
    const QString text = orvane::tr(again);
    previousText_->setText(text);
    previous_->setAccessibleName(text);
  }
}

QString ScanAccessPage::titleText() const { return title_->text(); }
QString ScanAccessPage::descriptionText() const { return text_->text(); }
QString ScanAccessPage::toolsTitle() const { return toolsTitle_->text(); }
QString ScanAccessPage::toolsSubtitle() const { return toolsSubtitle_->text(); }

std::vector<AccessRow*> ScanAccessPage::rows() const {
  if (!advanced_->isHidden()) return advanced_->rows()->rows();
  std::vector<AccessRow*> out;
  if (!yourFoldersBox_->isHidden()) out = yourRows_->rows();
  if (!tools_->isHidden())
    for (AccessRow* row : toolRows_->rows()) out.push_back(row);
  return out;
}

void ScanAccessPage::hideEvent(QHideEvent* event) {
  if (!event->spontaneous()) toolsShown_ = false;
  ShellPage::hideEvent(event);
}

// ---- the action bar ------------------------------------------------------------------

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
  bar_ = new platform::ui::ProgressLine(4, checking_);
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

void ScanAccessActions::sync(OrvaneController& c, OrvaneShell&) {
  controller_ = &c;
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
    QString what = QStringLiteral("access");
    for (const Map& record : c.accessLocations)
      if (c.checkingLocationId && field(record, "id") == *c.checkingLocationId) {
        what = field(record, "title");
        break;
      }
    const QString line = QStringLiteral("Checking ") + what + QStringLiteral("…");
    setText(checkingLine_, orvane::tr(line));
    setText(hint_, orvane::tr(advanced ? QStringLiteral("Reading only. Full Disk Access is a single switch in System Settings, so "
                                                        "macOS shows no pop-up here.")
                                       : QStringLiteral("macOS may ask for permission. Allow or deny each request; scanning starts "
                                                        "automatically when these checks finish.")));
    setButton(stop_, orvane::tr(advanced || restore ? QStringLiteral("Stop access setup") : QStringLiteral("Cancel scan")));
    return;
  }
  const AccessFigures f = accessFigures(c);
  setText(headline_, orvane::tr(accessHeadline(c, f)));
  setText(detail_, orvane::tr(accessDetail(c, f)));

  check_->setVisible(advanced || restore);
  if (advanced || restore) {
    QString label;
    if (advanced) label = f.probed ? QStringLiteral("Check Full Disk Access again") : QStringLiteral("Check Full Disk Access");
    else label = f.probed ? QStringLiteral("Check Trash access again") : QStringLiteral("Check Trash access");
    setButton(check_, orvane::tr(label), Glyph::lockOpen);
  }
  const bool settings = !advanced && f.blocked;
  settings_->setVisible(settings);
  if (settings) {
    settingsSection_ = f.blockedNeedsFullDisk ? QStringLiteral("privacy") : QStringLiteral("folders");
    setButton(settings_,
              orvane::tr(f.blockedNeedsFullDisk ? QStringLiteral("Open Full Disk Access settings")
                                                : QStringLiteral("Open Files & Folders settings")),
              Glyph::openInNew);
  }
  setButton(start_, orvane::tr(accessPrimaryLabel(c, f)), restore ? Glyph::restore : Glyph::radar);
  start_->setEnabled(restore ? c.recoveryAccessReady() : advanced ? f.ready >= 1 : f.included >= 1);
}

QString ScanAccessActions::loadingText() const { return loading_->isVisibleTo(this) ? loading_->text() : QString(); }
QString ScanAccessActions::headlineText() const { return headline_->text(); }
QString ScanAccessActions::detailText() const { return detail_->text(); }
QString ScanAccessActions::checkingText() const { return checkingLine_->text(); }
QString ScanAccessActions::hintText() const { return hint_->text(); }

}  // namespace orvane
