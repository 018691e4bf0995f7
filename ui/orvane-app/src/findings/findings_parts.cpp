/*
 * Builds the blocks that show a scan's results and a cleanup's outcome: the hero card, the row of
 * category tiles, the summary card and the selection bar. Constructors lay out the widgets, and a
 * later sync() fills them from the controller or from the totals handed in, so sync has to run
 * before a block shows real figures. The tiles and the summary compare what they are about to show
 * with what they showed last and rebuild only on a difference. Button handlers look up the
 * findings page when pressed, since it may be absent, and the tiles hand a click to the callback
 * they were given. When there is no page, two free functions compute the hero and selection
 * figures straight from the controller.
 */
#include "orvane_app/findings_page.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/scan_rules.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"
#include "skipped_lines.hpp"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

// Written as ARGB. setColor reads them with fromRgba, which takes the top byte as alpha, so a
// value without the leading FF would be drawn fully transparent.
constexpr QRgb kSafeGreen = 0xFF17856C;
constexpr QRgb kReviewAmber = 0xFFAE7929;
constexpr theme::TextStyle kEyebrow{11, 700, 0.8, 0, theme::kBrandBlue};
constexpr theme::TextStyle kFigures{40, 700, -1.2, 0, theme::kBrandBlue};
constexpr theme::TextStyle kSideFigures{28, 700, -0.8, 0, theme::kInk};
constexpr theme::TextStyle kSmallGrey{12, 400, 0, 0, theme::kGrey};

// The icon is one character of the icon font, so its size is the font's pixel size and its colour
// is the palette's text colour. Plain text format keeps QLabel from guessing whether the character
// is markup.
QLabel* codePointLabel(char32_t code, int size, QColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  font.setPixelSize(size);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  label->setText(glyphText(code));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

// A widget's palette can only be replaced as a whole, so it is copied, changed in one role and set
// back; the other roles stay as they were.
void setColor(QLabel* label, QRgb color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
  label->setPalette(palette);
}

// The parent owns the card, and callers add their content to its body(). The hero and the cleanup
// summary share it, so a colour changed here changes both.
platform::ui::Card* gradientCard(QWidget* parent, int padding) {
  auto* card = new platform::ui::Card(parent);
  card->setGradient(QColor(0xFFF5F9FF), QColor(0xFFE6F0FF));
  card->setBorder(QColor(0xFFDCE8F8), 1);
  card->setPadding(padding);
  return card;
}

}  // namespace

// ---- hero ----------------------------------------------------------------------

HeroFigures heroFigures(const OrvaneController& controller) {
  // One pass over the findings gives found and needsReview, while reclaimable comes from the
  // controller. A finding adds its bytes only if it is no photo, has a known size and is neither
  // excluded nor removed. needsReview is a part of found, not an addition to it: 10 bytes in the
  // review tier, 5 in another tier and 7 excluded give found 15 and needsReview 10.
  HeroFigures figures;
  figures.reclaimable = controller.quickCleanBytes();
  for (const Finding& finding : controller.findings) {
    // Read before the filter below, so a finding that adds no bytes, such as one of unknown size,
    // can still report the stop. Once set, it stays set for the rest of the loop.
    figures.diskStop = figures.diskStop || finding.stoppedForDiskSpace();
    if (finding.isPhoto() || !finding.bytesKnown() || controller.isExcluded(finding) || controller.isRemoved(finding.id())) {
      continue;
    }
    figures.found += finding.bytes();
    if (finding.tier() == u"review") figures.needsReview += finding.bytes();
  }
  figures.coverageIssues = controller.scanCoverageIssueCount();
  // The gaps include the issues: 2 issues and 3 unavailable locations give 5. ResultsHero::sync
  // takes the issues off again to get the 3 it reports separately, so the two places must change
  // together.
  figures.coverageGaps = figures.coverageIssues + controller.unavailableLocations;
  figures.completionLabel = controller.scanCompletionLabel();
  return figures;
}

// The count and bytes come from the controller's selection, the groups from the findings whose id
// is in it. An id with no finding in the list would therefore count in the first but appear in no
// group. The groups keep the order groupFindings gives them, which decides the ones the selection
// bar names.
SelectionFigures selectionFigures(const OrvaneController& controller) {
  SelectionFigures figures;
  figures.count = controller.selected.size();
  figures.bytes = controller.selectedBytes();
  std::vector<Finding> chosen;
  for (const Finding& finding : controller.findings)
    if (controller.selected.contains(finding.id())) chosen.push_back(finding);
  for (const FindingGroup& group : groupFindings(chosen)) figures.groups.emplace_back(group.name, group.bytes());
  return figures;
}

// The first case that holds wins, so the order is the priority: a running scan hides coverage
// problems, and those hide the text for nothing to clean. The result is the English source text;
// ResultsHero::sync translates it.
QString heroStatusText(const OrvaneController& controller, const HeroFigures& figures) {
  if (controller.workState == WorkState::scanning) {
    return QStringLiteral("Checking your selected locations. Findings appear as they are verified.");
  }
  if (controller.scanInterrupted) {
    return QStringLiteral("From the areas scanned so far. Scan again to check the remaining locations.");
  }
  // Compared with the controller's label before translation, so this wording must match the
  // controller's exactly. If it differs by a letter, the case is passed over and a later, milder
  // text is shown.
  if (figures.completionLabel == u"No locations could be scanned") {
    // A stop for disk space before anything was stored: scan access would not help.
    if (figures.diskStop) {
      return QStringLiteral(
          "The disk that holds tarnwell's database is low on space, so no scan results could be stored. Free "
          "space on that disk, then scan again.");
    }
    return QStringLiteral(
        "No readable scan results are available. Review scan access and the reported issues, then try again.");
  }
  if (figures.coverageIssues > 0 || controller.unavailableLocations > 0) {
    return QStringLiteral("Some areas could not be fully checked. Review the reported issues before scanning again.");
  }
  if (figures.reclaimable < 1) {
    return QStringLiteral("Nothing is ready for safe cleanup. Review the findings to decide what to keep.");
  }
  return QStringLiteral("Caches and build files that rebuild when needed. More space may be available after review.");
}

// Labels whose text depends on the scan start empty and wait for sync. compact changes just the
// card's padding and the wording of the review button. arrange() comes last because it works on
// columns_ and side_, which must exist by then.
ResultsHero::ResultsHero(bool compact, QWidget* parent) : ShellBlock(parent), compact_(compact) {
  setObjectName(QStringLiteral("results-hero"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  card_ = gradientCard(this, compact ? 24 : 28);
  outer->addWidget(card_);
  columns_ = new QBoxLayout(QBoxLayout::LeftToRight);
  columns_->setSpacing(28);
  card_->body()->addLayout(columns_);

  auto* main = new QWidget(card_);
  auto* mainColumn = new QVBoxLayout(main);
  mainColumn->setContentsMargins(0, 0, 0, 0);
  mainColumn->setSpacing(10);
  // A label with fixed text hands its English source to keepSource next to the translated text.
  // Labels that sync writes on each call, such as the status, don't need that.
  mainColumn->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("SPACE YOU CAN RECLAIM")), kEyebrow, main), QStringLiteral("SPACE YOU CAN RECLAIM")));
  auto* figures = new platform::ui::FlowLayout(nullptr, 12, 4);
  bytes_ = new AnimatedBytes(kFigures, main);
  bytes_->setObjectName(QStringLiteral("hero-bytes"));
  ready_ = plainLabel({}, theme::kTitleMedium, main, false);
  ready_->setObjectName(QStringLiteral("hero-ready"));
  figures->addWidget(bytes_);
  figures->addWidget(ready_);
  mainColumn->addLayout(figures);
  status_ = plainLabel({}, theme::kBodyLarge, main);
  status_->setObjectName(QStringLiteral("hero-status"));
  mainColumn->addWidget(status_);
  auto* buttons = new platform::ui::FlowLayout(nullptr, 10, 10);
  safeClean_ = keepSource(themedButton(orvane::tr(QStringLiteral("Safe clean")), ReviewButtonKind::filled, main, glyph::kCleaning), QStringLiteral("Safe clean"));
  safeClean_->setObjectName(QStringLiteral("safe-clean"));
  review_ = themedButton({}, ReviewButtonKind::outlined, main);
  review_->setObjectName(QStringLiteral("open-review"));
  const QString reviewText = compact ? QStringLiteral("See everything we found") : QStringLiteral("Choose items myself");
  // A button reads an ampersand in its text as a shortcut mark, so the translated text is escaped
  // before it is set. keepSource still receives the English text without the escape.
  keepSource(review_, reviewText)->setText(platform::ui::escapeMnemonics(orvane::tr(reviewText)));
  buttons->addWidget(safeClean_);
  buttons->addWidget(review_);
  mainColumn->addLayout(buttons);
  auto* note = new QHBoxLayout();
  note->setSpacing(6);
  note->addWidget(codePointLabel(glyph::kShield, 14, QColor::fromRgba(kSafeGreen), main));
  // The stretch of 1 gives the note the width left beside the icon.
  note->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("Clears only safe items. Other findings stay for your review.")),
                             kSmallGrey, main), QStringLiteral("Clears only safe items. Other findings stay for your review.")),
                  1);
  mainColumn->addLayout(note);
  coverage_ = plainLabel({}, kSmallGrey, main);
  coverage_->setObjectName(QStringLiteral("hero-coverage"));
  mainColumn->addWidget(coverage_);
  mainColumn->addStretch(1);
  columns_->addWidget(main, 1);

  side_ = new QFrame(card_);
  side_->setObjectName(QStringLiteral("hero-side"));
  auto* sideColumn = new QVBoxLayout(side_);
  sideColumn->setSpacing(6);
  checked_ = plainLabel({}, kSideFigures, side_, false);
  checked_->setObjectName(QStringLiteral("scan-checked-count"));
  sideColumn->addWidget(checked_);
  auto* checks = keepSource(plainLabel(orvane::tr(QStringLiteral("checks performed")), kSmallGrey, side_, false), QStringLiteral("checks performed"));
  checks->setObjectName(QStringLiteral("hero-checks-label"));
  checks->setToolTip(orvane::tr(QStringLiteral("Checks may include the same file in different scan stages.")));
  sideColumn->addWidget(checks);
  scanLabel_ = plainLabel({}, theme::kLabelLarge, side_);
  scanLabel_->setObjectName(QStringLiteral("hero-scan-label"));
  sideColumn->addWidget(scanLabel_);
  sideColumn->addWidget(divider(side_));
  found_ = plainLabel({}, kSmallGrey, side_);
  found_->setObjectName(QStringLiteral("hero-found"));
  sideColumn->addWidget(found_);
  sideColumn->addStretch(1);
  columns_->addWidget(side_);

  // Both act through the findings page, also from the overview.
  connect(safeClean_, &QPushButton::clicked, this, [this] {
    // sync sets shell_, and the test covers a click that comes before it. The page is looked up at
    // each click rather than kept, so a shell without one leaves the click without effect.
    FindingsPage* page = shell_ ? FindingsPage::of(*shell_) : nullptr;
    if (page) platform::ui::detach(page->_safeClean(*shell_));
  });
  connect(review_, &QPushButton::clicked, this, [this] {
    FindingsPage* page = shell_ ? FindingsPage::of(*shell_) : nullptr;
    if (page) page->_openManualReview(*shell_);
  });
  arrange();
}

// The scale is part of the condition for two columns, so a new one may change the layout even at
// the same width.
void ResultsHero::setTextScale(double scale) {
  textScale_ = scale;
  arrange();
}

// Refreshes the whole hero from the controller; nothing is compared first, so it must stay cheap
// enough to run often. It also stores the shell that the two button handlers need.
void ResultsHero::sync(OrvaneController& c, OrvaneShell& shell) {
  retranslate(this, shownLanguage_);
  shell_ = &shell;
  if (shell.textScale() != textScale_) setTextScale(shell.textScale());
  const bool safeCleaning = shell.state()._safeCleanRunning;
  FindingsPage* page = FindingsPage::of(shell);
  // With no page to ask, the figures are computed here, which costs a pass over all findings on
  // each sync.
  const HeroFigures figures = page ? page->figures(c) : heroFigures(c);
  bytes_->setBytes(figures.reclaimable);
  // The number's width changes with its digits, so the layout is told to ask for the size again;
  // otherwise the text beside it could keep its old place.
  bytes_->updateGeometry();
  ready_->setText(orvane::tr(figures.reclaimable >= 1 ? QStringLiteral("ready to clear")
                                                      : QStringLiteral("ready for safe cleanup")));
  status_->setText(orvane::tr(heroStatusText(c, figures)));
  // Three things can hold the button back: nothing to reclaim, a busy controller, or a safe clean
  // already running, which the shell's state records.
  safeClean_->setEnabled(figures.reclaimable != 0 && !c.busy() && !safeCleaning);
  // Manual review lists the scan's own issues; locations that were not ready
  // are findings nowhere, so they are counted apart and sent to scan access.
  const std::int64_t issues = figures.coverageIssues;
  const std::int64_t skipped = figures.coverageGaps - issues;
  QStringList coverage;
  if (issues > 0) {
    // Noun and verb go in together as %2 because both change with the number: 1 gives "1 area was
    // not fully checked", 3 gives "3 areas were not fully checked".
    const QString areas = orvane::tr(issues == 1 ? QStringLiteral("area was") : QStringLiteral("areas were"));
    coverage << translatedWith(QStringLiteral("%1 %2 not fully checked. Open manual review for details."),
                               {QString::number(issues), areas});
  }
  if (skipped > 0) {
    const QString locations = orvane::tr(skipped == 1 ? QStringLiteral("location was") : QStringLiteral("locations were"));
    coverage << translatedWith(QStringLiteral("%1 %2 not scanned. Review scan access for details."),
                               {QString::number(skipped), locations});
  }
  // With neither sentence to show the label is hidden and keeps its last text, which is
  // overwritten before it is shown again. With both, they are joined by a space into one
  // paragraph.
  coverage_->setVisible(!coverage.isEmpty());
  if (!coverage.isEmpty()) coverage_->setText(coverage.join(u' '));
  checked_->setText(groupedDigits(c.scanProcessed));
  // During a scan the label names the phase, or just says that a scan runs when the phase has no
  // name to show. Otherwise it carries the completion label.
  if (c.workState == WorkState::scanning) {
    const QString phase = namedScanPhase(c.phase);
    scanLabel_->setText(phase.isEmpty() ? orvane::tr(QStringLiteral("Scanning…"))
                                        : translatedWith(QStringLiteral("Scanning · %1"), {phase}));
  } else {
    scanLabel_->setText(orvane::tr(figures.completionLabel));
  }
  found_->setText(translatedWith(QStringLiteral("%1 found · %2 needs review"), {bytesLabel(figures.found), bytesLabel(figures.needsReview)}));
  arrange();
}

// The choice between one and two columns depends on width(), so it is made again at each new size.
void ResultsHero::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange();
}

// Two columns need a width of at least 740 and text that isn't too large: 14 times the scale may
// be 20 at most. A scale of 1.4 gives 19.6 and passes; 1.5 gives 21 and stacks the columns however
// wide the card is.
void ResultsHero::arrange() {
  const bool side = width() >= 740 && 14 * textScale_ <= 20;
  // Each resize and each sync comes through here, and this return spares them setting margins and
  // the style sheet again. The direction is tested as well as the flag, so the columns are still
  // set if the two disagree.
  if (side == sideBySide_ && columns_->direction() == (side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom)) return;
  sideBySide_ = side;
  columns_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  columns_->setSpacing(side ? 28 : 20);
  if (side) {
    // The left border set below is the line between the columns, and the left margin of 28 keeps
    // the text away from it.
    side_->setFixedWidth(280);
    side_->layout()->setContentsMargins(28, 0, 0, 0);
    side_->setStyleSheet(QStringLiteral("#hero-side{border:none;border-left:1px solid rgba(0,122,255,51);}"));
  } else {
    // setFixedWidth sets both the minimum and the maximum, so both have to be undone, or the
    // stacked column would stay 280 wide. The margin and the border go too, as there is no column
    // to the left any more.
    side_->setMinimumWidth(0);
    side_->setMaximumWidth(QWIDGETSIZE_MAX);
    side_->layout()->setContentsMargins(0, 0, 0, 0);
    side_->setStyleSheet(QString());
  }
}

// ---- category tiles ------------------------------------------------------------

namespace {

// A card that behaves like a button: a click, Space or Enter calls open_ with its category. The
// strong focus policy lets the Tab key reach it, without which the keys would be of no use.
class Tile : public platform::ui::Card {
 public:
  Tile(QString category, std::function<void(const QString&)> open, QWidget* parent)
      : Card(parent), category_(std::move(category)), open_(std::move(open)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Acting on the release, and only inside the tile, lets a user cancel by dragging off it before
  // letting go.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (rect().contains(event->position().toPoint()) && open_) open_(category_);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Return and Enter are separate keys in Qt, the second being on the number pad. Keys not
    // handled here go on to Card.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      if (open_) open_(category_);
      return;
    }
    Card::keyPressEvent(event);
  }

 private:
  QString category_;
  std::function<void(const QString&)> open_;
};

}  // namespace

// The arrows, the scroll area and the animation are made once and kept; only the row of tiles
// inside the scroll area is replaced by sync. Each new tile gets a copy of open_.
CategoryTiles::CategoryTiles(std::function<void(const QString&)> open, QWidget* parent)
    : QWidget(parent), open_(std::move(open)) {
  setObjectName(QStringLiteral("category-tiles-row"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  header_ = new QWidget(this);
  auto* header = new QHBoxLayout(header_);
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("More categories")), kSmallGrey, header_, false), QStringLiteral("More categories")));
  header->addStretch(1);
  // Makes one arrow, adds it to the header and returns it, so the order of the calls is the order
  // on screen. The button has an icon and no text, so its label serves as both tooltip and
  // accessible name.
  const auto arrow = [&](const char* key, char32_t code, const char* label) {
    auto* button = new QToolButton(header_);
    button->setObjectName(QString::fromLatin1(key));
    button->setIcon(glyphIcon(code, QColor::fromRgba(theme::kInk), 20));
    button->setToolTip(orvane::tr(QString::fromLatin1(label)));
    button->setAccessibleName(orvane::tr(QString::fromLatin1(label)));
    button->setAutoRaise(true);
    header->addWidget(button);
    return button;
  };
  previous_ = arrow("categories-previous", glyph::kPrevious, "Previous categories");
  next_ = arrow("categories-next", glyph::kNext, "Next categories");
  connect(previous_, &QToolButton::clicked, this, [this] { move(-1); });
  connect(next_, &QToolButton::clicked, this, [this] { move(+1); });
  layout->addWidget(header_);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("category-tiles"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row keeps the size that adjustSize gives it in sync instead of following the viewport, so
  // it can be wider than the view and scroll, and a few tiles aren't spread apart.
  scroll_->setWidgetResizable(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  // The page shows between and under the tiles.
  scroll_->viewport()->setAutoFillBackground(false);
  layout->addWidget(scroll_);
  // One animation serves both arrows. It moves the scroll bar through valueChanged, so move() only
  // has to set its start and end.
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(200);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { scroll_->horizontalScrollBar()->setValue(value.toInt()); });
}

// A scale below 1 doesn't shrink the tiles: 0.8 gives 180, 1.25 gives 225.
int CategoryTiles::tileSide() const { return static_cast<int>(std::lround(180 * std::max(1.0, textScale_))); }

// The 12 is the spacing sync sets between tiles, so the two must stay equal. Five tiles of 180
// need 900 + 4 × 12 = 948, which overflows a width of 900 but not one of 960.
bool CategoryTiles::overflows() const {
  const int s = tileSide();
  return count_ > 0 && count_ * s + (count_ - 1) * 12 > width();
}

int CategoryTiles::offset() const { return scroll_->horizontalScrollBar()->value(); }

// Takes one of three ways: a changed key builds a new row, changed figures or focus update the
// existing tiles, and otherwise the tiles are left alone. The scale and the count are stored first
// because tileSide() and overflows() read them further down.
void CategoryTiles::sync(const std::vector<CategoryTotals>& groups, const QHash<QString, QColor>& colors,
                         std::optional<QString> focused, double textScale, bool reducedMotion) {
  textScale_ = textScale;
  reducedMotion_ = reducedMotion;
  count_ = static_cast<int>(groups.size());
  setVisible(count_ > 0);
  // Names and colours decide the tiles; rebuild only when one changed. A
  // change of a tile's figures or of the focus is made in place.
  QStringList key{QString::number(textScale)};
  // The text scale opens the key because a tile's fixed size is set when it is built. The figures
  // are kept in a list of their own so that a growing scan updates labels instead of replacing the
  // row.
  QStringList figures;
  std::vector<std::array<QString, 3>> texts;
  for (const CategoryTotals& group : groups) {
    const int safe = group.safe;
    // The size is called unknown only when nothing in the group has a known size. Three items of
    // unknown size show "Unknown"; add one of 5 MB and the tile shows the 5 MB.
    const QString size = group.unknownSize > 0 && group.bytes < 1 ? orvane::tr(QStringLiteral("Unknown")) : bytesLabel(group.bytes);
    // Of 4 items, 4 safe ones give "Safe items", 2 give "Some safe" and 0 give "Review".
    const QString status = translatedWith(
        QStringLiteral("%1 %2 · %3"),
        {QString::number(group.count), orvane::tr(group.count == 1 ? QStringLiteral("item") : QStringLiteral("items")),
         orvane::tr(safe == group.count ? QStringLiteral("Safe items")
                    : safe > 0            ? QStringLiteral("Some safe")
                                          : QStringLiteral("Review"))});
    // The third entry is a mark for showFigures, not a text for the user, so it isn't translated.
    // One safe item is enough for green: "Some safe" is drawn in the same colour as "Safe items".
    texts.push_back({size, status, safe > 0 ? QStringLiteral("safe") : QStringLiteral("review")});
    key << group.name << categoryColor(colors, group.name).name();
    figures << size << status << texts.back()[2];
  }
  // Sets the plain border as well as the focused one, because a tile updated in place may have to
  // lose the mark it had.
  const auto border = [&](platform::ui::Card* tile, const QString& name) {
    if (focused && *focused == name) tile->setBorder(QColor::fromRgba(theme::kBrandBlue), 1.5);
    else tile->setBorder(QColor(0xFFE1E9F4), 1);
  };
  // Serves new tiles and updates in place. It uses the two labels it finds by name without a
  // check, so a new tile must have both before this is called.
  const auto showFigures = [&](QWidget* tile, std::size_t i) {
    const CategoryTotals& group = groups[i];
    tile->setAccessibleName(QStringLiteral("Review %1, %2, %3 items").arg(group.name, texts[i][0], QString::number(group.count)));
    tile->findChild<QLabel*>(QStringLiteral("tile-size"))->setText(texts[i][0]);
    auto* status = tile->findChild<QLabel*>(QStringLiteral("tile-status"));
    status->setText(texts[i][1]);
    setColor(status, texts[i][2] == u"safe" ? kSafeGreen : kReviewAmber);
  };
  // The key holds names and colours in order, so an equal key means the row has a tile for each
  // group and they can be found by name. Borders are set on each tile found, since a moved focus
  // changes two of them.
  if (key == shownKey_ && row_ && (focused != shownFocus_ || figures != shownFigures_)) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      auto* tile = row_->findChild<platform::ui::Card*>(QStringLiteral("category-tile-") + groups[i].name,
                                                        Qt::FindDirectChildrenOnly);
      if (!tile) continue;
      border(tile, groups[i].name);
      if (figures != shownFigures_) showFigures(tile, i);
    }
  }
  // Stored only now because the loop above still compares with the old figures to decide whether
  // to write the labels.
  shownFocus_ = focused;
  shownFigures_ = figures;
  if (key != shownKey_) {
    shownKey_ = key;
    // Read before the old row is taken out and set again once the new one is in, so a rebuild
    // doesn't throw the user back to the start. If the new row is shorter, the scroll bar holds
    // the value to its range.
    const int keep = offset();
    const int s = tileSide();
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("category-tiles-content"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const CategoryTotals& group = groups[i];
      auto* tile = new Tile(group.name, open_, row);
      tile->setObjectName(QStringLiteral("category-tile-") + group.name);
      tile->setPadding(16);
      tile->setFixedSize(s, s);
      border(tile, group.name);
      const QColor color = categoryColor(colors, group.name);
      auto* icon = codePointLabel(iconCodePoint(CategoryGuide::of(group.name).icon), 28, color, tile);
      icon->setObjectName(QStringLiteral("tile-icon"));
      icon->setProperty("tileColor", color);
      tile->body()->addWidget(icon);
      tile->body()->addSpacing(8);
      auto* size = plainLabel({}, theme::kTitleLarge, tile, false);
      size->setObjectName(QStringLiteral("tile-size"));
      tile->body()->addWidget(size);
      auto* name = new platform::ui::Label(group.name, tile);
      name->setObjectName(QStringLiteral("tile-name"));
      name->setMaxLines(2);
      name->setFont(themeFont(13, 600));
      tile->body()->addWidget(name);
      tile->body()->addStretch(1);
      auto* status = plainLabel({}, theme::TextStyle{12, 600, 0, 0, theme::kInk}, tile);
      status->setObjectName(QStringLiteral("tile-status"));
      tile->body()->addWidget(status);
      showFigures(tile, i);
      layout->addWidget(tile);
    }
    row->adjustSize();
    // setWidget would delete the old row at once. A tile calls open_ from within its own event
    // handler, so if that leads back here, the tile must outlive the handler; deleteLater waits
    // for the event loop.
    if (QWidget* old = scroll_->takeWidget()) {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    scroll_->setWidget(row);
    // setWidget turns the background fill on, so it can only be turned off afterwards. A widget
    // added to a scroll area that is already visible also has to be shown explicitly.
    row->setAutoFillBackground(false);
    row->show();
    row_ = row;
    scroll_->horizontalScrollBar()->setValue(keep);
  }
  // Set on every sync. The horizontal scroll bar, when shown, takes its room out of this height,
  // which is 18 more than a tile: 198 at a scale of 1.
  scroll_->setFixedHeight(tileSide() + 16 + 2);
  updateArrows();
}

void CategoryTiles::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateArrows();
}

// The header with the arrows and the scroll bar come and go together. The result depends on the
// count, the scale and the width, so both sync and resizeEvent call this after a change.
void CategoryTiles::updateArrows() {
  const bool over = overflows();
  header_->setVisible(over);
  scroll_->setHorizontalScrollBarPolicy(over ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

// Moves by 80% of the width, so some of the tiles in view stay in view. From 100 with a width of
// 1000 and a maximum of 600, a step forward aims at 900 and stops at 600; a step back aims at -700
// and stops at 0.
void CategoryTiles::move(int direction) {
  if (!row_ || !scroll_->isVisible()) return;
  QScrollBar* bar = scroll_->horizontalScrollBar();
  const int w = width();
  target_ = std::clamp(bar->value() + static_cast<int>(std::lround(direction * 0.8 * w)), 0, bar->maximum());
  // A press during a move starts from where the bar stands now, not from where it was heading. The
  // old run is stopped first so that it can't go on moving the bar, which matters most when the
  // next lines jump straight to the target.
  animation_->stop();
  if (reducedMotion_ || platform::ui::Motion::animationsDisabled()) {
    bar->setValue(target_);
    return;
  }
  animation_->setStartValue(bar->value());
  animation_->setEndValue(target_);
  animation_->start();
}

// ---- cleanup summary -------------------------------------------------------------

CleanupSummary::CleanupSummary(QWidget* parent) : ShellBlock(parent) {
  // Only an empty layout is made here; sync builds the card as a whole and replaces it as a whole.
  setObjectName(QStringLiteral("cleanup-summary"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// Shows the card only when a cleanup was recorded and the work is complete. It gathers what the
// card depends on into a Basis and leaves the card alone while that is equal to the one it was
// built from.
void CleanupSummary::sync(OrvaneController& c, OrvaneShell& shell) {
  // The button handlers keep this plain pointer, so the controller must outlive the card. The
  // shell is held by a QPointer instead, which turns null if the shell goes first.
  OrvaneController* controller = &c;
  QPointer<OrvaneShell> guard(&shell);
  // The page's calls as they are when a button is pressed, not when the card was built.
  const auto calls = [guard] {
    FindingsPage* page = guard ? FindingsPage::of(*guard) : nullptr;
    return page ? page->calls() : controllerCalls();
  };
  const bool shown = c.cleanupRecorded && c.workState == WorkState::complete;
  setVisible(shown);
  // Returning here keeps the old card and its basis, so a card that comes back unchanged needs no
  // rebuilding.
  if (!shown) return;
  // A missing entry, one that yields no boolean and one that is false all count as not mixed.
  // Whatever the card reads must have a field in the Basis below, or a change of it would leave
  // the old card standing; the findings' revision is there because issue lines use their titles.
  const Value* mixed = c.systemInfo.find("mixedVolumes");
  Basis basis{.issues = c.issues,
              .cleaned = c.cleanedItemCount,
              .freed = c.freedBytes,
              .awaiting = c.awaitingBytes,
              .findingsRevision = c.findingsRevision,
              .findings = c.findings.size(),
              .awaitingKnown = c.awaitingBytesKnown,
              .mixed = mixed && mixed->get_bool() && *mixed->get_bool(),
              .wide = shell.wide(),
              .note = {},
              .language = OrvaneStrings::current()};
  // Filled in before the comparison so that a changed note also rebuilds the card. A missing or
  // null note falls back to the text here.
  if (basis.mixed) {
    const Value* note = c.systemInfo.find("accountingNote");
    basis.note = note && !note->is_null() ? textForm(note)
                                          : QStringLiteral("Free-space change is measured on the displayed volume "
                                                           "only. Selected items also include other volumes.");
  }
  if (built_ && *built_ == basis) return;
  // The old card may hold the very button whose click led here, so it is hidden and detached now
  // and deleted later by the event loop.
  if (body_) {
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  auto* card = gradientCard(this, 28);
  body_ = card;
  auto* body = card->body();
  body->setSpacing(12);
  const bool issues = !c.issues.isEmpty();

  auto* header = new QHBoxLayout();
  header->setSpacing(14);
  auto* disc = codePointLabel(issues ? glyph::kInfo : glyph::kCheck, 24, Qt::white, card);
  disc->setObjectName(QStringLiteral("summary-icon"));
  disc->setProperty("glyph", issues ? QStringLiteral("info") : QStringLiteral("check"));
  disc->setFixedSize(40, 40);
  disc->setAlignment(Qt::AlignCenter);
  disc->setStyleSheet(QStringLiteral("background:#17856C;border-radius:20px;color:white;"));
  header->addWidget(disc);
  // Issues come first, even when space was freed: 2 skipped items and 5 GB freed still give
  // "Cleanup needs attention". The icon above follows the same test.
  const QString title = issues                        ? QStringLiteral("Cleanup needs attention")
                        : c.freedBytes >= 1 ? QStringLiteral("Space is back.")
                                                      : QStringLiteral("Cleanup finished.");
  headline_ = orvane::tr(title);
  auto* titleLabel = plainLabel(headline_, theme::kTitleLarge, card);
  titleLabel->setObjectName(QStringLiteral("summary-title"));
  header->addWidget(titleLabel, 1);
  body->addLayout(header);

  if (issues) {
    auto* counts = plainLabel(
        translatedWith(QStringLiteral("%1 items cleaned · %2 skipped or partly cleaned. Remaining items are still listed."),
                       {QString::number(c.cleanedItemCount), QString::number(c.issues.size())}),
        theme::kBodyMedium, card);
    counts->setObjectName(QStringLiteral("summary-counts"));
    body->addWidget(counts);
    QStringList lines;
    lines.reserve(c.issues.size());
    // The key is a finding's id. If that finding is no longer in the list, the line starts with
    // "Item" and still gives the reason.
    for (auto it = c.issues.cbegin(); it != c.issues.cend(); ++it) {
      QString name = QStringLiteral("Item");
      if (const auto index = c.findings.indexOf(it.key())) name = c.findings[*index].title();
      lines.push_back(name + QStringLiteral(": ") + it.value());
    }
    if (lines.size() <= kIssueLines) {
      for (const QString& text : lines) {
        auto* line = plainLabel(text, kSmallGrey, card);
        line->setObjectName(QStringLiteral("summary-issue"));
        body->addWidget(line);
      }
    } else {
      // Thousands of skipped items: one list that draws the lines in view.
      auto* list = skippedLinesList(std::move(lines), kSmallGrey, static_cast<int>(kIssueLines), card);
      list->setObjectName(QStringLiteral("summary-issues"));
      body->addWidget(list);
    }
  }
  // A measured change of zero or less shows no figure at all. It is independent of the Trash box
  // below, so either, both or neither can appear.
  if (c.freedBytes > 0) {
    auto* freed = new AnimatedBytes(theme::TextStyle{36, 700, -1.2, 0, kSafeGreen}, card);
    freed->setObjectName(QStringLiteral("summary-freed"));
    freed->setBytes(c.freedBytes);
    body->addWidget(freed);
    body->addWidget(
        keepSource(plainLabel(orvane::tr(QStringLiteral("more free space, measured on your disk after cleanup")), kSmallGrey, card), QStringLiteral("more free space, measured on your disk after cleanup")));
  }
  if (c.awaitingBytes > 0) {
    auto* box = new QFrame(card);
    box->setObjectName(QStringLiteral("summary-trash"));
    box->setStyleSheet(QStringLiteral("#summary-trash{background:white;border:1px solid #E1E9F4;border-radius:14px;}"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(codePointLabel(glyph::kBin, 20, QColor::fromRgba(theme::kGrey), box), 0, Qt::AlignTop);
    // Narrow windows have no room for the text beside the button: it goes under the text.
    auto* content = new QBoxLayout(shell.wide() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    content->setSpacing(12);
    row->addLayout(content, 1);
    auto* text = plainLabel(translatedWith(QStringLiteral("%1 more is waiting in the Trash. Empty it to get that space back too."),
                                           {bytesLabel(c.awaitingBytes)}),
                            theme::kBodyMedium, box);
    text->setObjectName(QStringLiteral("summary-trash-text"));
    content->addWidget(text, 1);
    auto* finish = keepSource(themedButton(orvane::tr(QStringLiteral("Finish freeing space")), ReviewButtonKind::filled, box), QStringLiteral("Finish freeing space"));
    finish->setObjectName(QStringLiteral("finish-freeing-space"));
    connect(finish, &QPushButton::clicked, this, [calls, guard] {
      // The calls are fetched at the press and may have no guide set, and the shell may be gone by
      // then, so both are tested.
      if (const FindingsCalls now = calls(); now.permanentGuide && guard) now.permanentGuide(*guard);
    });
    content->addWidget(finish, 0, shell.wide() ? Qt::AlignVCenter : Qt::AlignLeft);
    body->addWidget(box);
  }
  // Stands beside the Trash box rather than instead of it: part of the contents can have a known
  // size while the rest has none.
  if (!c.awaitingBytesKnown) {
    auto* unverified = plainLabel(orvane::tr(QStringLiteral("Some Trash contents could not be verified. Review the "
                                                            "cleanup history; their remaining size is unknown.")),
                                  theme::kBodyMedium, card);
    unverified->setObjectName(QStringLiteral("summary-unverified"));
    body->addWidget(unverified);
  }
  body->addWidget(plainLabel(orvane::tr(QStringLiteral("Free space can also change as other apps work, and files that share "
                                                       "storage blocks free less than their listed size.")),
                             kSmallGrey, card));
  if (basis.mixed) {
    auto* mixedLabel = plainLabel(orvane::tr(basis.note), kSmallGrey, card);
    mixedLabel->setObjectName(QStringLiteral("summary-mixed"));
    body->addWidget(mixedLabel);
  }
  auto* buttons = new platform::ui::FlowLayout(nullptr, 10, 8);
  auto* check = keepSource(themedButton(orvane::tr(QStringLiteral("Check storage again")), ReviewButtonKind::outlined, card), QStringLiteral("Check storage again"));
  check->setObjectName(QStringLiteral("check-storage"));
  connect(check, &QPushButton::clicked, this, [calls, controller] {
    if (const FindingsCalls now = calls(); now.refreshInfo) now.refreshInfo(*controller);
  });
  auto* back = keepSource(themedButton(orvane::tr(QStringLiteral("Put something back")), ReviewButtonKind::text, card), QStringLiteral("Put something back"));
  back->setObjectName(QStringLiteral("put-something-back"));
  connect(back, &QPushButton::clicked, this, [controller] { controller->navigate(Destination::activity); });
  buttons->addWidget(check);
  buttons->addWidget(back);
  body->addLayout(buttons);
  layout()->addWidget(card);
  card->show();
  // Moved only at the end, because the card was built with basis.mixed and basis.note. From here
  // on it is what the next sync compares with.
  built_ = std::move(basis);
}

// ---- selection bar -----------------------------------------------------------------

FindingsSelectionBar::FindingsSelectionBar(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("selection-bar"));
  setAutoFillBackground(true);
  setStyleSheet(QStringLiteral("#selection-bar{background:white;border-top:1px solid #E0E8F4;}"));
  // A plain QWidget subclass doesn't paint the background and border of its style sheet unless
  // this attribute is set.
  setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 14, 20, 14);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  count_ = plainLabel({}, theme::kTitleMedium, this, false);
  count_->setObjectName(QStringLiteral("selection-count"));
  categories_ = new platform::ui::ElidedLabel({}, 1, this);
  categories_->setObjectName(QStringLiteral("selection-categories"));
  categories_->setFont(themeFont(12, 400));
  categories_->setColor(QColor::fromRgba(theme::kGrey));
  texts->addWidget(count_);
  texts->addWidget(categories_);
  // The texts take the spare width and the buttons keep their own, so a long list of categories is
  // cut short instead of pushing the buttons out.
  row->addLayout(texts, 1);
  clear_ = keepSource(themedButton(orvane::tr(QStringLiteral("Clear")), ReviewButtonKind::text, this), QStringLiteral("Clear"));
  clear_->setObjectName(QStringLiteral("clear-selection"));
  clean_ = keepSource(themedButton(orvane::tr(QStringLiteral("Clean selected")), ReviewButtonKind::filled, this), QStringLiteral("Clean selected"));
  clean_->setObjectName(QStringLiteral("clean-selected"));
  row->addWidget(clear_);
  row->addSpacing(8);
  row->addWidget(clean_);
  connect(clear_, &QPushButton::clicked, this, [this] {
    // sync sets c_, so the test covers a click before the first one.
    if (c_) c_->clearSelection();
  });
  connect(clean_, &QPushButton::clicked, this, [this] {
    FindingsPage* page = shell_ ? FindingsPage::of(*shell_) : nullptr;
    if (page) platform::ui::detach(page->confirmCleanup(*shell_));
  });
}

void FindingsSelectionBar::sync(OrvaneController& c, OrvaneShell& shell) {
  retranslate(this, shownLanguage_);
  c_ = &c;
  shell_ = &shell;
  const int side = shell.wide() ? 32 : 20;
  // Replaces the constructor's margins on each sync, as the window may have become wide or narrow
  // since.
  layout()->setContentsMargins(side, 14, side, 14);
  FindingsPage* page = FindingsPage::of(shell);
  // With a page its own figures are used and the pass over the findings is skipped. The fallback
  // is a named local so that the reference below has something to refer to until the end of the
  // function.
  const SelectionFigures whole = page ? SelectionFigures{} : orvane::selectionFigures(c);
  const SelectionFigures& figures = page ? page->selectionFigures(c) : whole;
  count_->setText(translatedWith(QStringLiteral("%1 selected · %2"), {QString::number(figures.count), bytesLabel(figures.bytes)}));
  const auto& groups = figures.groups;
  QStringList parts;
  // Names the first three groups and counts the rest: five groups give three names with their
  // sizes and then "+2 more", while exactly three give no such ending.
  for (std::size_t i = 0; i < groups.size() && i < 3; ++i) parts << groups[i].first + u' ' + bytesLabel(groups[i].second);
  if (groups.size() > 3) parts << QStringLiteral("+%1 more").arg(groups.size() - 3);
  categories_->setText(orvane::tr(parts.join(QStringLiteral("  ·  "))));
  clean_->setEnabled(!c.selected.empty());
  clear_->setEnabled(!c.busy());
}

}  // namespace orvane

namespace orvane {

// Callers get the common ShellBlock type and need not know the class behind it. The parent owns
// the block, and the caller has to sync it before its figures mean anything.
ShellBlock* makeResultsHero(bool compact, QWidget* parent) { return new ResultsHero(compact, parent); }
ShellBlock* makeCleanupSummary(QWidget* parent) { return new CleanupSummary(parent); }

}  // namespace orvane
