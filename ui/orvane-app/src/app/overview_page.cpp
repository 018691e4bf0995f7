/*
 * Builds the start page and keeps it in step with the controller: storage figures, a running scan,
 * paused work, entry cards and a closing summary. Constructors create the widgets once and leave
 * most texts empty, so a page shows little until sync has run. OverviewPage::sync reads
 * OrvaneController and passes it on to StorageHero and ScanCard, and ScanCard sets the state of
 * its StepChips, which fade between colours on a timer. Clicks travel the other way, through the
 * controller pointer stored by the last sync, and do nothing while that pointer is null.
 */
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include <cmath>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {
namespace {

constexpr QRgb kGreen = 0xFF17856C;
// The order is a contract: ScanCard creates one chip per label and matches chip i with phase i +
// 1, so moving a label here puts the wrong name on a running step.
constexpr std::array<const char*, 6> kStepLabels = {"Caches and app data", "Flutter projects", "Downloads",
                                                    "Movies",              "Desktop",          "Documents"};

// Digits of equal width, so running figures do not jitter (the text font's
// default digits are proportional and Qt 6.4 cannot ask for tabular ones).
QFont tabularFont(double size, int weight) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(static_cast<int>(std::lround(size)));
  // Qt 6 font weights use the 1 to 1000 scale, so a plain number such as 700 can be cast without a
  // lookup.
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

// Builds an icon with a wrapping grey text beside it. The text starts empty and is handed back
// through the pointer argument, so the caller can fill it on each sync while the returned row owns
// it.
QWidget* iconLine(Glyph glyph, QColor color, QLabel** text, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(glyphLabel(glyph, 15, color, line));
  *text = textLabel(12, 400, QColor(theme::kGrey), true, line);
  row->addWidget(*text, 1);
  return line;
}

}  // namespace

// ---- step chip -------------------------------------------------------------------

StepChip::StepChip(QWidget* parent) : QWidget(parent), shift_(250, easeOutCubic(), Motion::clock()) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 6, 12, 6);
  row->setSpacing(6);
  icon_ = new QLabel(this);
  icon_->setFont(glyphFont(15));
  spinner_ = new platform::ui::Spinner(13, QColor(theme::kBrandBlue), this);
  label_ = textLabel(12, 400, QColor(theme::kGrey), false, this);
  row->addWidget(icon_);
  row->addWidget(spinner_);
  row->addWidget(label_);
  setObjectName(QStringLiteral("step-chip"));
  // About 60 ticks a second, but only while a colour change runs; set starts the timer and the
  // tick below stops it.
  frames_.setInterval(16);
  // The repaint is requested before the check, so the tick that finds the shift finished still
  // draws the final colours.
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    if (!shift_.running()) frames_.stop();
  });
}

// Gives the box colours for a state. Done and pending share one look, so a step between those two
// changes only the icon and the label colour.
StepChip::Look StepChip::lookOf(State state) {
  // Transparent white, so the way to the current chip's white stays light.
  if (state == State::current) return {QColor(Qt::white), QColor(theme::kBrandBlue)};
  return {QColor(255, 255, 255, 0), QColor(0xFFE3E9F2)};
}

namespace {
QColor mix(const QColor& a, const QColor& b, double t) {
  auto channel = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                channel(a.alpha(), b.alpha()));
}
}  // namespace

// The colour at this moment of the fade. Both paintEvent and set read it, so a change that
// interrupts a fade picks up exactly what was on screen.
QColor StepChip::shownBackground() const { return mix(from_.background, to_.background, shift_.value()); }
QColor StepChip::shownBorder() const { return mix(from_.border, to_.border, shift_.value()); }

// Applies a label and a state. It can be called on every sync: an unchanged state leaves a running
// fade alone, as restarting it each time would keep it from finishing.
void StepChip::set(const QString& label, State state) {
  if (!hasState_ || state != state_) {
    // A change runs from the colours drawn now.
    from_ = hasState_ ? Look{shownBackground(), shownBorder()} : lookOf(state);
    // The target may be replaced only after the start colours are taken, because those are
    // computed from the old from_, to_ and shift_ value.
    to_ = lookOf(state);
    shift_.jumpTo(0);
    // The second argument is true for a chip's first state and when animations are disabled. In
    // the first case both looks are the same, so there is nothing to fade from.
    shift_.setTarget(1, !hasState_ || Motion::animationsDisabled());
    // With no shift running there is nothing to animate, and the update below is enough to draw
    // the new colours.
    if (shift_.running()) frames_.start();
    hasState_ = true;
    update();
  }
  // From here on the work is done even when the state is unchanged, so that a new translation of
  // the label still reaches the chip.
  state_ = state;
  setText(label_, orvane::tr(label));
  // The icon and the spinner share one place: the current step shows the spinner, the others show
  // a circle or a check mark.
  icon_->setVisible(state != State::current);
  spinner_->setVisible(state == State::current);
  icon_->setText(glyphText(state == State::done ? Glyph::checkCircle : Glyph::circle));
  QPalette iconPalette = icon_->palette();
  iconPalette.setColor(QPalette::WindowText, state == State::done ? QColor(kGreen) : QColor(0xFFA3AAB5));
  icon_->setPalette(iconPalette);
  label_->setFont(themeFont(12, state == State::current ? 600 : 400));
  QPalette labelPalette = label_->palette();
  labelPalette.setColor(QPalette::WindowText, state == State::pending ? QColor(theme::kGrey) : QColor(theme::kInk));
  label_->setPalette(labelPalette);
}

void StepChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A one pixel pen is centred on its path, so the half pixel inset keeps the border whole inside
  // the widget. A chip 30 high gets a box 29 high and a radius of 14.5.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = box.height() / 2;  // fully rounded
  p.setPen(QPen(shownBorder(), 1));
  p.setBrush(shownBackground());
  p.drawRoundedRect(box, radius, radius);
}

QString StepChip::label() const { return label_->text(); }

// ---- live scan card --------------------------------------------------------------

ScanCard::ScanCard(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("scan-card"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 16);
  platform::ui::Card* card = makeCard(this, true);
  outer->addWidget(card);
  QVBoxLayout* body = card->body();
  body->setSpacing(16);

  auto* first = new QHBoxLayout();
  first->setSpacing(14);
  orb_ = new ScanOrb(card);
  orb_->setFixedSize(64, 64);
  first->addWidget(orb_);
  // Kept as a plain QBoxLayout member because resizeEvent turns it from a row into a column on
  // narrow cards.
  heading_ = new QBoxLayout(QBoxLayout::LeftToRight);
  heading_->setSpacing(14);
  first->addLayout(heading_, 1);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  title_ = textLabel(21, 700, QColor(theme::kInk), true, card);
  line_ = new platform::ui::ElidedLabel({}, 1, card);
  line_->setObjectName(QStringLiteral("scan-card-line"));
  line_->setFont(themeFont(13, 400));
  line_->setColor(QColor(theme::kGrey));
  texts->addWidget(title_);
  texts->addWidget(line_);
  heading_->addLayout(texts, 1);
  stop_ = themedButton(ButtonKind::outlined, card);
  stop_->setObjectName(QStringLiteral("scan-card-stop"));
  heading_->addWidget(stop_, 0, Qt::AlignVCenter);
  body->addLayout(first);

  auto* bar = progressLine(8, card);
  // The bar is given no value, and sync never sets one: progress is told by the step line and the
  // chips instead.
  bar->setValue(std::nullopt);
  body->addWidget(bar);

  auto* stats = new QWidget(card);
  auto* statFlow = new platform::ui::FlowLayout(stats, 40, 12);
  // Puts a caption above a value widget. The values are created without a parent and get their
  // owner here. Captions are stored in call order, which has to match the labels array in sync.
  auto stat = [&](QWidget* value) {
    auto* box = new QWidget(stats);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    QLabel* label = textLabel(11, 400, QColor(theme::kGrey), false, box);
    statLabels_.push_back(label);
    column->addWidget(label);
    value->setParent(box);
    column->addWidget(value);
    statFlow->addWidget(box);
  };
  elapsed_ = new QLabel;
  elapsed_->setFont(tabularFont(20, 700));
  checks_ = new QLabel;
  checks_->setFont(tabularFont(20, 700));
  // Unlike the two plain labels beside it, this figure takes a byte count through setBytes, and so
  // needs its equal-width font set by family name.
  found_ = new AnimatedBytes(theme::TextStyle{20, 700, 0, 0, theme::kBrandBlue});
  found_->setFontFamily(QStringLiteral("DejaVu Sans"));
  stat(elapsed_);
  stat(checks_);
  stat(found_);
  body->addWidget(stats);

  chipRow_ = new QWidget(card);
  auto* chipFlow = new platform::ui::FlowLayout(chipRow_, 8, 8);
  for (std::size_t i = 0; i < kStepLabels.size(); ++i) {
    auto* chip = new StepChip(chipRow_);
    chips_.push_back(chip);
    chipFlow->addWidget(chip);
  }
  body->addWidget(chipRow_);
  body->addWidget(iconLine(Glyph::lock, QColor(kGreen), &lockLine_, card));

  // The pointer is looked up at the time of the click, so the button can be connected here, before
  // any sync has supplied a controller.
  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->cancel());
  });
}

void ScanCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A narrow card has no room for "Stop safely" beside the title: it goes under it.
  const bool side = width() >= 560;
  // Direction and button alignment have to change together: at 560 wide the button is centred
  // beside the title, at 559 it sits below it at the left edge.
  heading_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  heading_->setAlignment(stop_, side ? Qt::AlignVCenter : Qt::AlignLeft);
}

// Uses the controller's own count of found bytes. OverviewPage calls the other overload when the
// findings page can supply the figure.
void ScanCard::sync(OrvaneController& c) { sync(c, c.foundBytes()); }

void ScanCard::sync(OrvaneController& c, std::int64_t foundBytes) {
  // A plain pointer is kept for the stop button, so the controller has to stay alive for as long
  // as the card can be clicked.
  controller_ = &c;
  orb_->environmentChanged();
  setText(title_, orvane::tr(QStringLiteral("Scanning your Mac")));
  const bool stopping = c.cancellationRequested();
  // Once stopping, or with no phases, the controller's status is shown as it is. Otherwise phase 2
  // of 6 named Downloads reads "Step 2 of 6 · Downloads". The phase name is filled in last, so a
  // percent sign in it cannot be taken for a placeholder.
  const QString line = stopping || c.phaseCount < 1
                           ? c.status
                           : QStringLiteral("Step %1 of %2 · %3").arg(c.phaseIndex).arg(c.phaseCount).arg(c.phase);
  line_->setText(orvane::tr(line));
  setButton(stop_, orvane::tr(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop safely")));
  // Disabled as soon as a cancellation is requested, so further clicks do not send another one.
  stop_->setEnabled(!stopping);
  const std::array<const char*, 3> labels = {"Elapsed", "Checks performed", "Found so far"};
  for (std::size_t i = 0; i < labels.size(); ++i) setText(statLabels_[i], orvane::tr(QString::fromUtf8(labels[i])));
  setText(elapsed_, formatElapsed(c.elapsedSeconds));
  setText(checks_, formatCount(c.processed));
  found_->setBytes(foundBytes);
  // The chips carry six fixed labels, so they are shown only for a scan of exactly six phases. For
  // other scans the row is hidden and the chips are left as they were.
  const bool six = c.phaseCount == 6;
  chipRow_->setVisible(six);
  if (six) {
    for (std::size_t i = 0; i < chips_.size(); ++i) {
      const auto index = static_cast<std::int64_t>(i);
      // phaseIndex counts from 1 and chips from 0. At phaseIndex 3, chips 0 and 1 are done, chip 2
      // is current and 3 to 5 are pending. At 0 they are all pending, and at 7 they would all be
      // done.
      const StepChip::State state = index < c.phaseIndex - 1    ? StepChip::State::done
                                    : index == c.phaseIndex - 1 ? StepChip::State::current
                                                                : StepChip::State::pending;
      chips_[i]->set(QString::fromUtf8(kStepLabels[i]), state);
    }
  }
  setText(lockLine_, orvane::tr(QStringLiteral("Read-only. Nothing changes until you approve a cleanup. You can keep using your Mac.")));
}

QString ScanCard::line() const { return line_->text(); }
// Asks about visibility relative to the card, so the answer depends on the row and not on whether
// the card itself is on screen.
bool ScanCard::chipsShown() const { return chipRow_->isVisibleTo(this); }
QString ScanCard::elapsedText() const { return elapsed_->text(); }
QString ScanCard::checksText() const { return checks_->text(); }

// ---- storage card ----------------------------------------------------------------

StorageHero::StorageHero(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("storage-hero"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 16);
  card_ = makeCard(this, true, 28);
  outer->addWidget(card_);
  // Starts in the wide form, ring at the left and texts at the right; arrange switches it when the
  // width calls for it.
  layout_ = new QBoxLayout(QBoxLayout::LeftToRight);
  layout_->setSpacing(28);
  card_->body()->addLayout(layout_);
  ring_ = new StorageRing(card_);
  ring_->setFixedSize(210, 210);
  layout_->addWidget(ring_, 0, Qt::AlignTop | Qt::AlignHCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(6);
  auto* deviceRow = new QHBoxLayout();
  deviceRow->setSpacing(6);
  deviceRow->addWidget(glyphLabel(Glyph::laptop, 16, QColor(theme::kGrey), card_));
  device_ = textLabel(13, 600, QColor(theme::kGrey), false, card_);
  deviceRow->addWidget(device_, 1);
  texts->addLayout(deviceRow);
  // Two widgets compete for the headline: words when the space is unknown, an animated number when
  // it is known. sync shows exactly one of them.
  headlineText_ = textLabel(28, 700, QColor(theme::kInk), true, card_);
  headlineText_->setFont(themeFont(theme::kHeadlineMedium.size, 700, theme::kHeadlineMedium.letterSpacing));
  headlineNumber_ = new AnimatedNumber(theme::kHeadlineLarge, QStringLiteral(" GB"), card_);
  texts->addWidget(headlineText_);
  texts->addWidget(headlineNumber_);
  under_ = textLabel(15, 400, QColor(theme::kGrey), true, card_);
  used_ = textLabel(13, 400, QColor(theme::kInk), true, card_);
  volume_ = new platform::ui::ElidedLabel({}, 2, card_);
  volume_->setObjectName(QStringLiteral("measured-volume"));
  volume_->setFont(themeFont(12, 400));
  volume_->setColor(QColor(theme::kGrey));
  texts->addWidget(under_);
  texts->addWidget(used_);
  texts->addWidget(volume_);
  texts->addSpacing(8);

  buttons_ = new QWidget(card_);
  auto* flow = new platform::ui::FlowLayout(buttons_, 12, 10);
  scan_ = themedButton(ButtonKind::filled, buttons_);
  scan_->setObjectName(QStringLiteral("storage-scan"));
  folder_ = themedButton(ButtonKind::text, buttons_);
  folder_->setObjectName(QStringLiteral("scan-one-folder"));
  flow->addWidget(scan_);
  flow->addWidget(folder_);
  texts->addWidget(buttons_);
  lock_ = iconLine(Glyph::lock, QColor(kGreen), &lockText_, card_);
  texts->addWidget(lock_);
  // Has no value to show; it stands in for the buttons until the controller is initialized.
  auto* waiting = progressLine(4, card_);
  waiting->setValue(std::nullopt);
  waiting_ = waiting;
  texts->addWidget(waiting_);
  lastScan_ = textLabel(12, 400, QColor(theme::kGrey), true, card_);
  texts->addWidget(lastScan_);
  texts->addStretch(1);
  layout_->addLayout(texts, 1);

  QObject::connect(scan_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->scan(false, false, false));
  });
  QObject::connect(folder_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->scanFolder());
  });
}

// Picks the row or column form from the card's outer width. At 638 the content has 580 and stays
// wide; at 637 it has 579, so the ring shrinks and moves above the texts.
void StorageHero::arrange(int width) {
  // The card's own padding and border take 58 of the width.
  const bool narrow = width - 58 < 580;
  // Most resizes stay on one side of the limit and should not touch the layout. Since the
  // constructor builds the wide form, narrow_ has to start false or the first narrow width would
  // be ignored.
  if (narrow == narrow_) return;
  narrow_ = narrow;
  layout_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  ring_->setFixedSize(narrow ? QSize(180, 180) : QSize(210, 210));
}

void StorageHero::resizeEvent(QResizeEvent* event) {
  arrange(event->size().width());
  QWidget::resizeEvent(event);
}

void StorageHero::sync(OrvaneController& c) {
  controller_ = &c;
  const std::int64_t total = c.totalBytes();
  const std::int64_t used = c.usedBytes();
  // A total below 1 counts as not measured, as does a bytesKnown entry that is false.
  const bool unknown = total < 1 || isFalse(c.systemInfo.find("bytesKnown"));
  // The test guards the division. With 250 used of 500 the ring value is 0.5; with no total it is
  // 0 and the label is a dash, so an unmeasured disk does not read as an empty one.
  ringValue_ = total >= 1 ? static_cast<double>(used) / static_cast<double>(total) : 0.0;
  ringLabel_ = total < 1 ? QStringLiteral("—")
                         : QString::number(roundedPercent(ringValue_)) + u'%';
  ring_->set(ringValue_, ringLabel_, orvane::tr(QStringLiteral("used storage")), c.initialized);
  const std::optional<QString> device = stringValue(c.systemInfo.find("deviceName"));
  // A missing name and an empty one are treated alike, so the row never appears blank.
  setText(device_, orvane::tr(device && !device->isEmpty() ? *device : QStringLiteral("This Mac")));
  headlineText_->setVisible(unknown);
  // The number is in decimal gigabytes: 250,000,000,000 free bytes divided by 1e9 give 250, to
  // which the widget adds its " GB" suffix.
  headlineNumber_->setVisible(!unknown);
  if (unknown)
    setText(headlineText_, orvane::tr(c.initialized ? QStringLiteral("Storage unavailable") : QStringLiteral("Checking storage…")));
  else
    headlineNumber_->setValue(static_cast<double>(c.freeBytes()) / 1e9);
  setText(under_, orvane::tr(unknown ? QStringLiteral("Available space has not been measured.")
                             : QStringLiteral("available for your next great thing")));
  used_->setVisible(total > 0);
  // The sentence is put together first and translated as a whole, so the lookup receives it with
  // the figures already in it. The same holds for the volume and last scan lines below.
  if (total > 0) setText(used_, orvane::tr(bytesLabel(used) + QStringLiteral(" used of ") + bytesLabel(total)));
  const std::optional<QString> volume = stringValue(c.systemInfo.find("volumePath"));
  volume_->setVisible(volume.has_value());
  if (volume) {
    const QString measured = QStringLiteral("Measured volume: ") + *volume;
    volume_->setText(orvane::tr(measured));
  }
  // Before initialization the waiting bar takes the place of the buttons and the lock line, so no
  // scan can be started from here too early.
  buttons_->setVisible(c.initialized);
  lock_->setVisible(c.initialized);
  waiting_->setVisible(!c.initialized);
  setButton(scan_, orvane::tr(c.findings.empty() ? QStringLiteral("Start a free scan") : QStringLiteral("Scan again")),
            Glyph::radar);
  // Both buttons begin work through the controller, so they are locked while it is busy.
  scan_->setEnabled(!c.busy());
  setButton(folder_, orvane::tr(QStringLiteral("Scan one folder")));
  folder_->setEnabled(!c.busy());
  setText(lockText_, orvane::tr(QStringLiteral("Free · read-only · stop at any time")));
  // The line needs both a scan root and findings from it. The same flag protects the dereference
  // of scanRoot below.
  const bool last = c.scanRoot.has_value() && !c.findings.empty();
  lastScan_->setVisible(last);
  if (last)
  {
    const QString line = QStringLiteral("Last scan: ") + *c.scanRoot +
                         QStringLiteral(" only. Scanning again lets you choose where to look.");
    setText(lastScan_, orvane::tr(line));
  }
}

QString StorageHero::headline() const {
  // Reads whichever headline widget sync left visible, so it follows the last sync.
  return headlineText_->isVisibleTo(this) ? headlineText_->text() : headlineNumber_->currentText();
}
QString StorageHero::underline() const { return under_->text(); }
// A hidden label keeps its old text, so visibility is checked first and an empty string stands for
// a line that is not shown. The two accessors after it work the same way.
QString StorageHero::usedLine() const { return used_->isVisibleTo(this) ? used_->text() : QString(); }
QString StorageHero::volumeLine() const { return volume_->isVisibleTo(this) ? volume_->text() : QString(); }
QString StorageHero::lastScanLine() const { return lastScan_->isVisibleTo(this) ? lastScan_->text() : QString(); }

// ---- the page --------------------------------------------------------------------

OverviewPage::OverviewPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("overview"));
  // Sections are stacked in the order they are added. All are created now, and sync hides those
  // that do not apply, so their order stays fixed.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  heading_ = new Heading(this);
  column->addWidget(heading_);
  storage_ = new StorageHero(this);
  column->addWidget(storage_);

  pausedPhoto_ = new InfoBox(Glyph::photoLibrary, this);
  pausedPhoto_->setObjectName(QStringLiteral("paused-photo-review"));
  resumePhoto_ = themedButton(ButtonKind::text, pausedPhoto_);
  pausedPhoto_->setAction(resumePhoto_);
  column->addWidget(pausedPhoto_);
  QObject::connect(resumePhoto_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->resumePhotoScan());
  });

  // The holder adds the 16 pixel gap below the card. sync hides the holder through parentWidget()
  // instead of the card, as otherwise the empty gap would stay. The results hero below is wrapped
  // for the same reason.
  auto* pausedHolder = new QWidget(this);
  auto* pausedOuter = new QVBoxLayout(pausedHolder);
  pausedOuter->setContentsMargins(0, 0, 0, 16);
  paused_ = makeCard(pausedHolder);
  paused_->setObjectName(QStringLiteral("paused-scans"));
  pausedOuter->addWidget(paused_);
  paused_->body()->setSpacing(8);
  pausedTitle_ = textLabel(16, 600, QColor(theme::kInk), true, paused_);
  pausedText_ = textLabel(12, 400, QColor(theme::kGrey), true, paused_);
  pausedList_ = new QWidget(paused_);
  auto* listLayout = new QVBoxLayout(pausedList_);
  listLayout->setContentsMargins(0, 4, 0, 0);
  listLayout->setSpacing(10);
  paused_->body()->addWidget(pausedTitle_);
  paused_->body()->addWidget(pausedText_);
  paused_->body()->addWidget(pausedList_);
  column->addWidget(pausedHolder);

  scanCard_ = new ScanCard(this);
  column->addWidget(scanCard_);
  auto* heroHolder = new QWidget(this);
  auto* heroOuter = new QVBoxLayout(heroHolder);
  heroOuter->setContentsMargins(0, 0, 0, 16);
  resultsHero_ = makeResultsHero(true, heroHolder);
  heroOuter->addWidget(resultsHero_);
  column->addWidget(heroHolder);

  struct Entry {
    Glyph glyph;
    bool primary;
  };
  // The position matters more than the content: the click handler and the texts in sync both refer
  // to these cards by index.
  const std::array<Entry, 3> entries = {{{Glyph::search, true}, {Glyph::film, false}, {Glyph::devices, false}}};
  std::vector<QWidget*> cards;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The index is captured by value because the loop variable is gone by the time of a click.
    // Card 0 starts a scan, card 1 opens videos and card 2 opens the companion page.
    auto* card = new ActionCard(entries[i].glyph, entries[i].primary, [this, i] {
      if (!controller_) return;
      if (i == 0)
        platform::ui::detach(controller_->scan(false));
      else
        controller_->navigate(i == 1 ? Destination::videos : Destination::companion);
    });
    card->setObjectName(QStringLiteral("entry-card-") + QString::number(i));
    entries_[i] = card;
    cards.push_back(card);
  }
  entryCards_ = new ResponsiveCards(cards, this);
  column->addWidget(entryCards_);
  column->addSpacing(16);

  auto* advancedHolder = new QWidget(this);
  auto* advancedOuter = new QVBoxLayout(advancedHolder);
  advancedOuter->setContentsMargins(0, 0, 0, 16);
  advanced_ = makeCard(advancedHolder);
  advanced_->setObjectName(QStringLiteral("advanced-clean-card"));
  advancedOuter->addWidget(advanced_);
  // A member, since sync sets its direction from the shell's width.
  advancedLayout_ = new QBoxLayout(QBoxLayout::LeftToRight);
  advancedLayout_->setSpacing(16);
  advanced_->body()->addLayout(advancedLayout_);
  auto* tile = new QLabel(glyphText(Glyph::shield), advanced_);
  tile->setFont(glyphFont(22));
  tile->setAlignment(Qt::AlignCenter);
  tile->setFixedSize(44, 44);
  tile->setStyleSheet(QStringLiteral("QLabel { background: #EFF5FF; color: #007AFF; border-radius: 12px; }"));
  advancedLayout_->addWidget(tile, 0, Qt::AlignTop | Qt::AlignLeft);
  auto* advancedTexts = new QVBoxLayout();
  advancedTexts->setSpacing(6);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  // Wraps rather than pressing the tag beside it when the words are long.
  advancedTitle_ = textLabel(16, 600, QColor(theme::kInk), true, advanced_);
  titleRow->addWidget(advancedTitle_);
  optionalTag_ = new Tag(QStringLiteral("Optional"), QColor(0xFF687280), std::nullopt, advanced_);
  titleRow->addWidget(optionalTag_, 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  advancedTexts->addLayout(titleRow);
  advancedText_ = textLabel(12, 400, QColor(theme::kGrey), true, advanced_);
  advancedTexts->addWidget(advancedText_);
  advancedLayout_->addLayout(advancedTexts, 1);
  advancedButton_ = themedButton(ButtonKind::outlined, advanced_);
  advancedButton_->setObjectName(QStringLiteral("set-up-advanced-clean"));
  advancedLayout_->addWidget(advancedButton_, 0, Qt::AlignVCenter | Qt::AlignLeft);
  column->addWidget(advancedHolder);
  QObject::connect(advancedButton_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->beginAdvancedClean());
  });

  auto* controlHolder = new QWidget(this);
  auto* controlOuter = new QVBoxLayout(controlHolder);
  controlOuter->setContentsMargins(0, 0, 0, 16);
  control_ = makeCard(controlHolder);
  control_->setObjectName(QStringLiteral("control-card"));
  controlOuter->addWidget(control_);
  auto* controlRow = new QHBoxLayout();
  controlRow->setSpacing(14);
  controlRow->addWidget(glyphLabel(Glyph::shield, 24, QColor(kGreen), control_), 0, Qt::AlignTop);
  auto* controlTexts = new QVBoxLayout();
  controlTexts->setSpacing(4);
  controlTitle_ = textLabel(14, 600, QColor(theme::kInk), true, control_);
  controlText_ = textLabel(12, 400, QColor(theme::kGrey), true, control_);
  controlTexts->addWidget(controlTitle_);
  controlTexts->addWidget(controlText_);
  controlRow->addLayout(controlTexts, 1);
  control_->body()->addLayout(controlRow);
  column->addWidget(controlHolder);

  summary_ = makeCleanupSummary(this);
  column->addWidget(summary_);
  // Takes up spare height, so the sections stay together at the top of a tall window.
  column->addStretch(1);
}

// Brings every section up to date from the controller. Sections that depend on optional data are
// first shown or hidden, and filled only when shown, so hidden ones may hold old content.
void OverviewPage::sync(OrvaneController& c, OrvaneShell& shell) {
  controller_ = &c;
  const bool busy = c.busy();
  heading_->set(QStringLiteral("tarnwell"), QStringLiteral("Get your space back."),
                QStringLiteral("Start with a free scan. You see exactly what can go, and why, before anything changes."));
  storage_->sync(c);
  // The tag was given its text in the constructor, so a change of language has to be applied to it
  // separately.
  optionalTag_->retranslate();

  const std::optional<QString> photoSource = c.pausedPhotoSource();
  pausedPhoto_->setVisible(photoSource.has_value());
  if (photoSource) {
    pausedPhoto_->set(QStringLiteral("Photo review paused"),
                      *photoSource + u'\n' +
                          QStringLiteral("Resume checks current access and scans the source again before offering actions."));
    setButton(resumePhoto_, orvane::tr(QStringLiteral("Resume photo review")));
    resumePhoto_->setEnabled(c.canResumePhotoScan());
  }

  // Hides the holder with its gap. syncPaused runs only when there is at least one scan to list;
  // with none, the old entries stay behind in the hidden card.
  paused_->parentWidget()->setVisible(!c.resumableScans.empty());
  if (!c.resumableScans.empty()) syncPaused(c);

  const bool scanning = c.workState == WorkState::scanning;
  scanCard_->setVisible(scanning);
  if (scanning) {
    // The findings page's figure is preferred when the shell has such a page; otherwise the
    // controller's own count is used.
    FindingsPage* page = FindingsPage::of(shell);
    scanCard_->sync(c, page ? page->foundBytes(c) : c.foundBytes());
  }
  // Findings may already exist while a new scan runs, so scanning is excluded here. The scan card
  // and the results hero are therefore never shown together.
  const bool hero = !scanning && !c.findings.empty();
  resultsHero_->parentWidget()->setVisible(hero);
  if (hero) resultsHero_->sync(c, shell);

  entries_[0]->set(QStringLiteral("Discover hidden space"),
                   QStringLiteral("Caches, forgotten app files, build output and large files, explained."),
                   QStringLiteral("Scan this Mac"), busy);
  entries_[1]->set(QStringLiteral("Keep videos. Use less space."),
                   QStringLiteral("Make a smaller copy, compare the result, and keep your original until you decide."),
                   QStringLiteral("Explore compression"), busy);
  entries_[2]->set(QStringLiteral("Your devices, together."),
                   QStringLiteral("Help your iPhone make space with verified transfers and local compression."),
                   QStringLiteral("Connect a device"), busy);

  // Follows the shell's width class, unlike the storage and scan cards, which measure themselves.
  advancedLayout_->setDirection(shell.wide() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  setText(advancedTitle_, orvane::tr(QStringLiteral("Advanced clean")));
  setText(advancedText_,
          orvane::tr(QStringLiteral("Look inside Mail, Messages, Safari, iPhone backups and app data that macOS protects. It needs "
                            "Full Disk Access, and we show you exactly how to turn it on.")));
  setButton(advancedButton_, orvane::tr(QStringLiteral("Set up advanced clean")), Glyph::lockOpen);
  advancedButton_->setEnabled(!busy);

  setText(controlTitle_, orvane::tr(QStringLiteral("You stay in control.")));
  setText(controlText_,
          orvane::tr(QStringLiteral("Every finding explains its purpose, the effect of removal and how recovery works. Files in "
                            "Trash continue taking space until permanent deletion.")));

  // A finished run is summed up only if there is something to say: bytes freed, bytes awaiting, or
  // an awaiting amount that is not known. Zero freed and a known zero awaiting keep it hidden.
  const bool summary = c.workState == WorkState::complete &&
                       (c.freedBytes > 0 || c.awaitingBytes > 0 || !c.awaitingBytesKnown);
  summary_->setVisible(summary);
  if (summary) summary_->sync(c, shell);
}

// Refreshes the paused scans card. Title and text are set each time, while the entries are rebuilt
// only if their signature differs from the last one.
void OverviewPage::syncPaused(OrvaneController& c) {
  setText(pausedTitle_, orvane::tr(QStringLiteral("Paused scans")));
  setText(pausedText_, orvane::tr(QStringLiteral("Resume checks access and scans the folders again. Previous results are checked "
                                         "afresh before you can act on them.")));
  const bool enabled = c.canResumeFilesystemScan();
  // The entries are made again only when what they show changes.
  QString signature = OrvaneStrings::current() + (enabled ? u'1' : u'0');
  // At most three scans are listed, and later ones are left out of the signature too, so changes
  // to them cause no rebuild.
  const std::size_t shown = std::min<std::size_t>(3, c.resumableScans.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const Map& entry = c.resumableScans[i];
    signature += u'|' + textForm(entry.find("jobId")) + (isTrue(entry.find("resumeAvailable")) ? u'+' : u'-');
    if (const Value* roots = entry.find("roots"); roots && roots->get_list())
      for (const Value& root : *roots->get_list()) signature += u';' + textForm(&root);
  }
  if (signature == pausedSignature_) return;
  pausedSignature_ = signature;
  QLayout* list = pausedList_->layout();
  // An entry's own button may have caused this sync: old entries go once
  // its handler has returned.
  while (QLayoutItem* item = list->takeAt(0)) {
    // Hiding takes effect at once, while deleteLater waits for the event loop; without it old and
    // new entries could briefly appear together.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    // takeAt passes ownership of the layout item to the caller. The item does not own its widget,
    // which is why the two are disposed of separately.
    delete item;
  }
  for (std::size_t i = 0; i < shown; ++i) {
    const Map& entry = c.resumableScans[i];
    auto* box = new QWidget(pausedList_);
    box->setObjectName(QStringLiteral("paused-scan"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QStringList roots;
    if (const Value* value = entry.find("roots"); value && value->get_list())
      for (const Value& root : *value->get_list()) roots << orvane::tr(textForm(&root));
    QLabel* paths = textLabel(12, 500, QColor(theme::kInk), true, box);
    paths->setObjectName(QStringLiteral("paused-roots"));
    paths->setText(roots.join(u'\n'));
    paths->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(paths);
    // Only an entry marked as resumable gets a button; any other gets a hint to prepare a new
    // scan.
    if (isTrue(entry.find("resumeAvailable"))) {
      QPushButton* resume = themedButton(ButtonKind::text, box);
      resume->setObjectName(QStringLiteral("resume-paused-scan"));
      setButton(resume, orvane::tr(QStringLiteral("Resume scan")), Glyph::play);
      resume->setEnabled(enabled);
      // The id is copied into the handler because entry refers into the controller's list, which
      // may have changed by the time of the click.
      const QString jobId = textForm(entry.find("jobId"));
      QObject::connect(resume, &QPushButton::clicked, this, [this, jobId] {
        if (controller_) platform::ui::detach(controller_->resumeFilesystemScan(jobId));
      });
      column->addWidget(resume, 0, Qt::AlignLeft);
    } else {
      QLabel* hint = textLabel(12, 400, QColor(theme::kGrey), true, box);
      hint->setText(orvane::tr(QStringLiteral("Prepare a new scan to check these folders.")));
      column->addWidget(hint);
    }
    list->addWidget(box);
  }
}

QStringList OverviewPage::pausedEntries() const {
  QStringList out;
  // Replaced entries remain children until they are deleted, so those already hidden by a rebuild
  // are skipped.
  for (QLabel* label : pausedList_->findChildren<QLabel*>(QStringLiteral("paused-roots")))
    if (!label->parentWidget()->isHidden()) out << label->text();
  return out;
}

}  // namespace orvane
