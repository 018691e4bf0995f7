/*
 * Builds the settings page once in the constructor and fills in its texts, switch positions and
 * enabled states in sync(). SettingRow gives the cards a common row shape, and rows_ holds those
 * rows in a fixed order that sync() and the line accessors index by number. Clicks go to the
 * controller through the pointers that sync() stores, so the handlers do nothing until the first
 * sync. Values travel back the other way: a handler asks the controller for a change, and a later
 * sync() shows what the controller then holds.
 */
#include <QAbstractButton>
#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/customer_session.hpp"
#include "orvane_app/language_controls.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane {
namespace {

// One row of a settings card: a glyph, a title over a subtitle and a
// trailing control. A tappable row is a button of its own.
class SettingRow : public QAbstractButton {
 public:
  // The layout is glyph, texts, trailing control. The texts take the stretch, so the trailing
  // control ends up at the right edge. A row that is not tappable takes no focus and keeps the
  // normal cursor, leaving interaction to the control inside it.
  SettingRow(std::optional<Glyph> glyph, bool tappable, QWidget* parent) : QAbstractButton(parent), tappable_(tappable) {
    // A button's own policy would keep the row as wide as its unwrapped texts,
    // and as tall as one line of them.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 10, 4, 10);
    row->setSpacing(14);
    if (glyph) {
      QLabel* icon = glyphLabel(*glyph, 22, QColor(theme::kBrandBlue), this);
      // Without this the icon would be the target of a press on it; the two labels below get the
      // same attribute so that the whole row acts as one button.
      icon->setAttribute(Qt::WA_TransparentForMouseEvents);
      row->addWidget(icon, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
    subtitle_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    // The trailing control goes into the same horizontal layout, so addTrailing appends after the
    // stretched texts.
    trailing_ = row;
    setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
    if (tappable) setCursor(Qt::PointingHandCursor);
  }
  void set(const QString& title, const QString& subtitle) {
    // The namespace is spelled out because an unqualified setText would find QAbstractButton's
    // member here, which takes one argument.
    orvane::setText(title_, title);
    orvane::setText(subtitle_, subtitle);
    // An empty subtitle is hidden so that it leaves no blank line under the title, as in the
    // activity row.
    subtitle_->setVisible(!subtitle.isEmpty());
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    // The button's own text is never painted, since paintEvent draws no text. It is escaped
    // because QAbstractButton::setText turns a single ampersand into an Alt shortcut.
    QAbstractButton::setText(platform::ui::escapeMnemonics(title));
  }
  // Takes over a widget that may have been built without a parent, so it is deleted together with
  // the row.
  void addTrailing(QWidget* widget) {
    widget->setParent(this);
    trailing_->addWidget(widget, 0, Qt::AlignVCenter);
  }
  QString subtitle() const { return subtitle_->text(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // A plain row must not go down or emit clicked when the space around its control is pressed,
    // so the base class does not see the event.
    if (tappable_) QAbstractButton::mousePressEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (tappable_) QAbstractButton::keyPressEvent(event);
  }
  // The labels and the trailing control paint themselves; this draws just the background behind
  // them. A focused row gets fill and outline, a row held down without focus gets the fill alone,
  // and a resting row gets nothing.
  void paintEvent(QPaintEvent*) override {
    if (!tappable_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown() || hasFocus()) {
      p.setPen(hasFocus() ? QPen(QColor(theme::kBrandBlue), 1.5) : QPen(Qt::NoPen));
      p.setBrush(QColor(0xFFF4F7FC));
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
  }
  // The size comes from the layout, so it covers the glyph, both texts and the trailing control.
  QSize sizeHint() const override { return layout()->sizeHint(); }

 private:
  bool tappable_;
  QLabel* title_;
  QLabel* subtitle_;
  QBoxLayout* trailing_;
};

// Made without a parent; addTrailing supplies one.
QLabel* trailingGlyph(Glyph glyph) { return glyphLabel(glyph, 20, QColor(theme::kGrey)); }

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: #E6EDF5;"));
  return line;
}

// The libraries and fonts the application carries, with their licences.
constexpr const char* kNotices[] = {
    "Qt 6 — GNU LGPL 3.0",
    "QCoro — MIT",
    "SQLite — public domain",
    "BLAKE3 — CC0 1.0 / Apache 2.0",
    "nlohmann/json — MIT",
    "ICU — Unicode License",
    "FFmpeg (libavformat, libavcodec, libavutil, libswscale) — GNU LGPL 2.1 or later",
    "OpenCV — Apache 2.0",
    "libheif — GNU LGPL 3.0",
    "libde265 — GNU LGPL 3.0",
    "dlib — Boost Software License 1.0",
    "libexif — GNU LGPL 2.1",
    "Little CMS — MIT",
    "libpng — libpng License",
    "libqrencode — GNU LGPL 2.1",
    "ZBar — GNU LGPL 2.1",
    "cpp-httplib — MIT",
    "OpenSSL — Apache 2.0",
    "libsecret — GNU LGPL 2.1",
    "Inter — SIL Open Font License 1.1",
    "Noto Sans CJK — SIL Open Font License 1.1",
    "DejaVu fonts — Bitstream Vera License",
    "Material Icons — Apache 2.0",
};

// The dialog belongs to the top-level window and deletes itself on closing, so nothing keeps a
// pointer to it. open() returns at once and makes the dialog modal to that window, which keeps a
// second press of the button from stacking another copy.
void openNotices(QWidget* parent) {
  auto* dialog = new QDialog(parent->window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("open-source-notices"));
  dialog->setWindowTitle(orvane::tr(QStringLiteral("Open-source notices")));
  auto* column = new QVBoxLayout(dialog);
  for (const char* notice : kNotices) {
    auto* label = new QLabel(QString::fromUtf8(notice), dialog);
    // Lets the user select and copy a notice with the mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(label);
  }
  auto* close = new QPushButton(platform::ui::escapeMnemonics(orvane::tr(QStringLiteral("Close"))), dialog);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  column->addWidget(close, 0, Qt::AlignRight);
  dialog->open();
}

// The number is put into the English sentence before translation, so orvane::tr receives the
// finished text, for example "3 items excluded from suggestions" for a count of 3.
QString exclusionsText(qsizetype count) { return QString::number(count) + QStringLiteral(" items excluded from suggestions"); }

// The engine's name stays as the media channel reports it.
QString engineText(const QString& engine) { return QStringLiteral("Compression engine: ") + engine; }

}  // namespace

// Creates the widgets and connections but sets hardly any visible text: the words depend on the
// current language and are written by sync(). Object names are set here and stay the same in every
// language.
SettingsPage::SettingsPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("settings"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  heading_ = new Heading(this);
  column->addWidget(heading_);

  platform::ui::Card* first = makeCard(this);
  first->setObjectName(QStringLiteral("settings-first-card"));
  auto* languageRow = new SettingRow(Glyph::language, false, first);
  languageRow->setObjectName(QStringLiteral("row-language"));
  // The slot keeps the picker's place in the row. sync() replaces the picker inside it when the
  // language changes, and the row around it stays untouched.
  pickerSlot_ = new QWidget;
  auto* slotLayout = new QHBoxLayout(pickerSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  languageRow->addTrailing(pickerSlot_);
  first->body()->addWidget(languageRow);
  first->body()->addWidget(divider(first));
  auto* tourRow = new SettingRow(Glyph::help, false, first);
  tourRow->setObjectName(QStringLiteral("row-tour"));
  replay_ = themedButton(ButtonKind::outlined);
  replay_->setObjectName(QStringLiteral("replay-tour"));
  tourRow->addTrailing(replay_);
  first->body()->addWidget(tourRow);
  column->addWidget(first);

  proPanel_ = new CustomerSessionCard(this);
  column->addWidget(proPanel_);

  platform::ui::Card* second = makeCard(this);
  second->setObjectName(QStringLiteral("settings-preferences-card"));
  auto* motionRow = new SettingRow(std::nullopt, false, second);
  motion_ = new platform::ui::Switch;
  motion_->setObjectName(QStringLiteral("reduce-motion"));
  motionRow->addTrailing(motion_);
  auto* cloudRow = new SettingRow(std::nullopt, false, second);
  cloud_ = new platform::ui::Switch;
  cloud_->setObjectName(QStringLiteral("cloud-originals"));
  cloudRow->addTrailing(cloud_);
  auto* accessRow = new SettingRow(Glyph::lock, true, second);
  accessRow->setObjectName(QStringLiteral("row-scan-access"));
  accessRow->addTrailing(trailingGlyph(Glyph::openInNew));
  // A tappable row is itself the button, so the member points at the row and the click handler and
  // enabled state apply to all of it. activity_ and temporary_ work the same way.
  scanAccess_ = accessRow;
  auto* exclusionsRow = new SettingRow(Glyph::pushPin, false, second);
  exclusionsRow->setObjectName(QStringLiteral("row-exclusions"));
  reset_ = themedButton(ButtonKind::text);
  reset_->setObjectName(QStringLiteral("reset-exclusions"));
  exclusionsRow->addTrailing(reset_);
  auto* locationRow = new SettingRow(Glyph::folder, false, second);
  locationRow->setObjectName(QStringLiteral("row-scan-location"));
  default_ = themedButton(ButtonKind::text);
  default_->setObjectName(QStringLiteral("default-scope"));
  locationRow->addTrailing(default_);
  auto* activityRow = new SettingRow(Glyph::history, true, second);
  activityRow->setObjectName(QStringLiteral("row-activity"));
  activityRow->addTrailing(trailingGlyph(Glyph::chevron));
  activity_ = activityRow;
  auto* temporaryRow = new SettingRow(Glyph::cleaning, true, second);
  temporaryRow->setObjectName(QStringLiteral("row-temporary-files"));
  temporaryRow->addTrailing(trailingGlyph(Glyph::chevron));
  temporary_ = temporaryRow;
  // Order on screen is set here and not by the order of creation above. The two switch rows are
  // each followed by a divider; the rows after them stand together without one.
  second->body()->addWidget(motionRow);
  second->body()->addWidget(divider(second));
  second->body()->addWidget(cloudRow);
  second->body()->addWidget(divider(second));
  for (QWidget* row : {static_cast<QWidget*>(accessRow), static_cast<QWidget*>(exclusionsRow),
                       static_cast<QWidget*>(locationRow), static_cast<QWidget*>(activityRow),
                       static_cast<QWidget*>(temporaryRow)})
    second->body()->addWidget(row);
  column->addWidget(second);

  privacy_ = new InfoBox(Glyph::verifiedUser, this);
  column->addWidget(privacy_);

  platform::ui::Card* about = makeCard(this);
  about->setObjectName(QStringLiteral("settings-about-card"));
  about->body()->setSpacing(6);
  about->body()->addWidget(new Brand(22, about), 0, Qt::AlignLeft);
  version_ = textLabel(12, 400, QColor(theme::kGrey), false, about);
  engine_ = textLabel(12, 400, QColor(theme::kGrey), true, about);
  engine_->setObjectName(QStringLiteral("compression-engine"));
  mediaNotice_ = textLabel(11, 400, QColor(theme::kGrey), true, about);
  notices_ = themedButton(ButtonKind::text, about);
  notices_->setObjectName(QStringLiteral("open-source-notices-button"));
  about->body()->addWidget(version_);
  about->body()->addWidget(engine_);
  about->body()->addWidget(mediaNotice_);
  about->body()->addWidget(notices_, 0, Qt::AlignLeft);
  column->addWidget(about);
  column->addStretch(1);

  // Rows whose texts the sync fills in.
  rows_ = {languageRow, tourRow, motionRow, cloudRow, accessRow, exclusionsRow, locationRow, activityRow, temporaryRow};

  // A control described as disabled while busy also refuses here, so a
  // press that races a notification does nothing.
  QObject::connect(replay_, &QPushButton::clicked, this, [this] {
    // Both pointers are null until the first sync().
    if (!controller_ || !shell_ || controller_->busy()) return;
    OrvaneShellState& state = shell_->state();
    // A replay has to undo an earlier close, because the shell hides the tour while _tourClosed is
    // set, even with _tourReplay on. The step returns to 0, and the shell goes to the overview,
    // the page that the tour's first steps belong to.
    state._tourReplay = true;
    state._tourClosed = false;
    state._tourStep = 0;
    controller_->navigate(Destination::overview);
    // The fields of the shell's state are plain data, so changing them shows nothing until a sync
    // is queued.
    shell_->rebuild();
  });
  // This listens to clicked and not toggled, because setChecked in sync() emits toggled but not
  // clicked; otherwise showing a stored value would write it back. Reduced motion is the second
  // argument and cloud originals the first, and the one left alone is passed as nullopt. Motion
  // may be changed while the controller is busy.
  QObject::connect(motion_, &QAbstractButton::clicked, this, [this](bool on) {
    if (controller_) platform::ui::detach(controller_->setPreferences(std::nullopt, on));
  });
  QObject::connect(cloud_, &QAbstractButton::clicked, this, [this](bool on) {
    // A click has already flipped the switch when this runs. If the call is refused, the next
    // sync() sets the switch back to includeCloud.
    if (controller_ && !controller_->busy()) platform::ui::detach(controller_->setPreferences(on, std::nullopt));
  });
  QObject::connect(scanAccess_, &QAbstractButton::clicked, this, [this] {
    if (controller_ && !controller_->busy()) platform::ui::detach(controller_->beginScanSetup());
  });
  QObject::connect(reset_, &QPushButton::clicked, this, [this] {
    if (controller_ && !controller_->busy()) controller_->resetExclusions();
  });
  QObject::connect(default_, &QPushButton::clicked, this, [this] {
    if (controller_ && !controller_->busy()) controller_->useDefaultScope();
  });
  QObject::connect(activity_, &QAbstractButton::clicked, this, [this] {
    // Navigation is allowed while busy, and sync() accordingly leaves this row enabled.
    if (controller_) controller_->navigate(Destination::activity);
  });
  QObject::connect(temporary_, &QAbstractButton::clicked, this, [this] {
    if (controller_ && !controller_->busy()) platform::ui::detach(controller_->clearTemporaryFiles());
  });
  QObject::connect(notices_, &QPushButton::clicked, this, [this] { openNotices(this); });
}

// Safe to repeat: it rewrites texts and states from the controller and replaces just the language
// picker, and that under a condition.
void SettingsPage::sync(OrvaneController& c, OrvaneShell& shell) {
  // The handlers use these pointers later, so the controller and the shell must stay alive for as
  // long as the page can be clicked.
  controller_ = &c;
  shell_ = &shell;
  const bool busy = c.busy();
  heading_->set(QStringLiteral("Make yourself at home"), QStringLiteral("Thoughtful by default."),
                QStringLiteral("Choose how tarnwell works with your devices and your library."));

  // The index is the position in rows_ as listed in the constructor: 0 language, 1 tour, 2 motion,
  // 3 cloud, 4 scan access, 5 exclusions, 6 location, 7 activity, 8 temporary files. A row
  // inserted in that list shifts the numbers here and in the accessors at the end.
  auto row = [this](std::size_t i) { return static_cast<SettingRow*>(rows_[i]); };
  // orvane::tr is written in full because inside a QObject class plain tr would find QObject::tr.
  row(0)->set(orvane::tr(QStringLiteral("App language")), orvane::tr(QStringLiteral("Choose a language or follow your system settings.")));
  // The picker is made again when the chosen language or the locale in force differs from what it
  // was built with. Both are compared, since following the system settings can change the locale
  // while the choice stays the same. Otherwise it is kept, so an ordinary sync does not disturb it
  // while in use.
  if (!picker_ || pickerShown_ != c.language || pickerLocale_ != OrvaneStrings::current()) {
    if (picker_) {
      // The change may come from this picker's own callback, so it cannot be deleted on the spot.
      // Hiding it first frees its room in the slot's layout until the event loop deletes it.
      picker_->hide();
      picker_->deleteLater();
    }
    pickerShown_ = c.language;
    pickerLocale_ = OrvaneStrings::current();
    picker_ = new LanguagePicker(
        c.language, [this](std::optional<QString> code) {
          if (controller_) platform::ui::detach(controller_->setLanguage(code));
        },
        pickerSlot_);
    picker_->setObjectName(QStringLiteral("language-picker"));
    pickerSlot_->layout()->addWidget(picker_);
  }
  row(1)->set(orvane::tr(QStringLiteral("Getting started")),
              orvane::tr(QStringLiteral("Learn how to scan, review findings and recover files.")));
  setButton(replay_, orvane::tr(QStringLiteral("Replay tour")));
  replay_->setEnabled(!busy);

  proPanel_->sync(c, shell);

  row(2)->set(orvane::tr(QStringLiteral("Reduce motion")), orvane::tr(QStringLiteral("Use quiet transitions and static progress visuals.")));
  motion_->setAccessibleName(orvane::tr(QStringLiteral("Reduce motion")));
  // The controller's value wins over the switch, so a change that did not take hold is shown as
  // such.
  if (motion_->isChecked() != c.reducedMotion) motion_->setChecked(c.reducedMotion);
  row(3)->set(orvane::tr(QStringLiteral("Allow downloads of cloud originals")),
              orvane::tr(QStringLiteral("Photo analysis stays local. Missing originals may download from your photo provider and "
                                "use data and storage.")));
  cloud_->setAccessibleName(orvane::tr(QStringLiteral("Allow downloads of cloud originals")));
  if (cloud_->isChecked() != c.includeCloud) cloud_->setChecked(c.includeCloud);
  cloud_->setEnabled(!busy);
  row(4)->set(orvane::tr(QStringLiteral("Scan access")), orvane::tr(QStringLiteral("Choose scan locations and check access before scanning.")));
  scanAccess_->setEnabled(!busy);
  row(5)->set(orvane::tr(QStringLiteral("Always keep exclusions")),
              orvane::tr(exclusionsText(c.excluded.size())));
  setButton(reset_, orvane::tr(QStringLiteral("Reset")));
  reset_->setEnabled(!busy);
  row(6)->set(orvane::tr(QStringLiteral("Scan location")),
              c.scanRoot ? *c.scanRoot : orvane::tr(QStringLiteral("Known storage locations on this Mac")));
  setButton(default_, orvane::tr(QStringLiteral("Default")));
  default_->setEnabled(!busy);
  row(7)->set(orvane::tr(QStringLiteral("Local activity and recovery")), QString());
  row(8)->set(orvane::tr(QStringLiteral("Clear app temporary files")),
              orvane::tr(QStringLiteral("Remove derived previews and temporary files; preserve Photos, completed videos and archives.")));
  temporary_->setEnabled(!busy);

  privacy_->set(QStringLiteral("Privacy is part of the product"),
                QStringLiteral("File contents, names, paths, photo analysis and transfer history stay on your devices. The "
                               "local pairing code authenticates your computer. No account is required for these local "
                               "workflows."));
  setText(version_, orvane::tr(QStringLiteral("Version 0.1.0")));
  // The engine entry can be absent from the capabilities, and the line then says that availability
  // is being checked.
  const std::optional<QString> engine = stringValue(c.mediaCapabilities.find("engine"));
  setText(engine_, orvane::tr(engineText(engine ? *engine : orvane::tr(QStringLiteral("Checking availability")))));
  setText(mediaNotice_,
          orvane::tr(QStringLiteral("Mac compression uses FFmpeg under LGPL 2.1 or later when bundled. Corresponding source, build "
                            "configuration and license notices are included with the application. Apple media frameworks "
                            "provide native fallback and iPhone compression.")));
  setButton(notices_, orvane::tr(QStringLiteral("Open-source notices")));
}

// These three return the text on screen, so they are in the current language and reflect the last
// sync(), not the controller's present state.
QString SettingsPage::engineLine() const { return engine_->text(); }
QString SettingsPage::exclusionsLine() const { return static_cast<SettingRow*>(rows_[5])->subtitle(); }
QString SettingsPage::scanLocationLine() const { return static_cast<SettingRow*>(rows_[6])->subtitle(); }

}  // namespace orvane
