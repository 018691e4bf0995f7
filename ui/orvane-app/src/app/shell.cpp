/*
 * Builds the main widget tree in the constructor and then brings it in line with the controller
 * and state_ in sync(), which runs one step each for top bar, navigation, banners, tour, pages and
 * bars. Clicks go to the controller or change state_, and rebuild() queues a single sync for the
 * next turn of the event loop. The width decides between sidebar and bottom bar, so a resize syncs
 * when it crosses kWideFrom. syncPages() syncs the page on show and hands its frame to the
 * cross-fading stack. confirm() uses a flag in state_ to allow one dialog at a time.
 */
#include "orvane_app/shell.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>

#include <memory>

#include "orvane_app/activity_panel.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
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

// The limit is inclusive: at 850 pixels the shell shows the sidebar, at 849 the bottom bar.
constexpr int kWideFrom = 850;
constexpr QRgb kShellPaleBlue = 0xFFEFF5FF;
constexpr QRgb kRule = 0xFFE6EDF5;

// The label is English text that callers translate; the key is never shown and goes into object
// names such as "nav-findings" and "page-findings".
struct DestinationInfo {
  Destination destination;
  const char* label;
  Glyph glyph;
  const char* key;
};

// Entries are looked up by the numeric value of Destination, so their order must match the enum.
// The array of built pages in the constructor and navItems_ follow the same numbering.
constexpr std::array<DestinationInfo, 7> kDestinations = {{
    {Destination::overview, "Overview", Glyph::dashboard, "overview"},
    {Destination::findings, "This Mac", Glyph::laptop, "findings"},
    {Destination::photos, "Photo review", Glyph::photoLibrary, "photos"},
    {Destination::videos, "Smaller videos", Glyph::film, "videos"},
    {Destination::companion, "Connect iPhone", Glyph::devices, "companion"},
    {Destination::activity, "Activity & restore", Glyph::history, "activity"},
    {Destination::settings, "Settings", Glyph::sliders, "settings"},
}};

// Findings and activity have no entry of their own in the narrow layout; mobileIndex decides which
// entry lights up for them. The order of kBottom must agree with the numbers returned there.
struct BottomEntry {
  const char* label;
  Glyph glyph;
  Destination destination;
};
constexpr std::array<BottomEntry, 5> kBottom = {{
    {"Home", Glyph::dashboard, Destination::overview},
    {"Photos", Glyph::photoLibrary, Destination::photos},
    {"Videos", Glyph::film, Destination::videos},
    {"Connect", Glyph::devices, Destination::companion},
    {"Settings", Glyph::sliders, Destination::settings},
}};

std::size_t indexOf(Destination d) { return static_cast<std::size_t>(d); }

// A white strip with a thin rule along one edge.
class RuledStrip : public QWidget {
 public:
  RuledStrip(Qt::Edge edge, QWidget* parent = nullptr) : QWidget(parent), edge_(edge) {}

 protected:
  // The rule takes the outermost pixel, so right and bottom edges are drawn at size minus 1. The
  // strips' layouts leave a 1 pixel margin on that side, or their children would cover the rule.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(QColor(kRule));
    switch (edge_) {
      case Qt::TopEdge: p.drawLine(0, 0, width(), 0); break;
      case Qt::BottomEdge: p.drawLine(0, height() - 1, width(), height() - 1); break;
      case Qt::RightEdge: p.drawLine(width() - 1, 0, width() - 1, height()); break;
      case Qt::LeftEdge: p.drawLine(0, 0, 0, height()); break;
    }
  }

 private:
  Qt::Edge edge_;
};

// A sidebar entry: glyph, label and, for findings, a count at the right.
// A label too long for the sidebar (German's "Aktivität & Wiederherstellen")
// wraps to a second line and the entry grows, rather than being cut.
// The highlight's background fades in over 200 ms.
class NavItem : public QAbstractButton {
 public:
  // The label is a real child widget because it has to wrap and make the entry grow; the glyph and
  // the count are painted in paintEvent in the margins kept free by placeLabel. The highlight
  // starts at 0, which matches selected_ being false.
  NavItem(Glyph glyph, QWidget* parent)
      : QAbstractButton(parent), glyph_(glyph), highlight_(200, easeOutCubic(), Motion::clock()), ticker_(this) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(40);
    label_ = textLabel(13, 500, QColor(theme::kInk), true, this);
    label_->setObjectName(QStringLiteral("nav-label"));
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A wrapping label asks for more than its longest line; the sidebar's width decides.
    label_->setMinimumWidth(1);
    row_ = new QHBoxLayout(this);
    row_->addWidget(label_);
    placeLabel();
    highlight_.jumpTo(0);
  }
  // Called on every sync, so text, font and animation are touched just when their value changes.
  // Restarting the fade on each call would keep it from running its course.
  void set(const QString& label, bool selected, const QString& count) {
    // The button's own text takes no key; the label shows it as written.
    if (const QString escaped = platform::ui::escapeMnemonics(label); escaped != text()) setText(escaped);
    if (label != label_->text()) label_->setText(label);
    // The count is painted and not a widget, so it is added to the name for assistive technology,
    // for example "This Mac, 12".
    setAccessibleName(count.isEmpty() ? label : label + QStringLiteral(", ") + count);
    // Margins depend on whether a count exists and not on its value: going from 9 to 10 moves
    // nothing, going from none to 1 narrows the label.
    const bool moved = count.isEmpty() != count_.isEmpty();
    count_ = count;
    if (moved) placeLabel();
    if (selected != selected_) {
      selected_ = selected;
      // The weight and colour for the unselected state are the ones the constructor set, so the
      // first call with selected false needs no work here.
      label_->setFont(themeFont(13, selected ? 600 : 500));
      QPalette palette = label_->palette();
      palette.setColor(QPalette::WindowText, QColor(selected ? theme::kBrandBlue : theme::kInk));
      label_->setPalette(palette);
      // With animations disabled the highlight is told not to animate. The ticker is started just
      // for a running fade; in the other case the update() below does the repaint.
      highlight_.setTarget(selected ? 1 : 0, Motion::animationsDisabled());
      if (highlight_.running()) ticker_.start([this] { return highlight_.running(); });
    }
    update();
  }
  const QString& count() const { return count_; }
  bool selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bg(kShellPaleBlue);
    // The fade is the alpha of the fill: 0 leaves the strip's white showing, 1 gives the full pale
    // blue.
    bg.setAlphaF(highlight_.value());
    p.setPen(hasFocus() ? QPen(QColor(theme::kBrandBlue), 1.5) : QPen(Qt::NoPen));
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    p.setFont(glyphFont(20));
    p.setPen(selected_ ? QColor(theme::kBrandBlue) : QColor(theme::kGrey));
    // The glyph occupies x from 12 to 36, and the label starts at 44.
    p.drawText(QRect(12, 0, 24, height()), Qt::AlignCenter, glyphText(glyph_));
    if (!count_.isEmpty()) {
      p.setFont(themeFont(11, 600));
      p.setPen(QColor(theme::kGrey));
      // The box ends 12 pixels from the right edge. In the 224 pixel sidebar, less 1 for the rule
      // and 28 for side margins, an entry is 195 wide without a scroll bar: the count sits between
      // 147 and 183, and the label has 103 pixels, or 139 without a count.
      p.drawText(QRect(width() - 48, 0, 36, height()), Qt::AlignVCenter | Qt::AlignRight, count_);
    }
  }

 private:
  // The label lies between the glyph and, when there is one, the count.
  void placeLabel() { row_->setContentsMargins(44, 8, count_.isEmpty() ? 12 : 48, 8); }

  Glyph glyph_;
  QLabel* label_ = nullptr;
  QHBoxLayout* row_ = nullptr;
  QString count_;
  bool selected_ = false;
  // Runs between 0 for unselected and 1 for selected.
  platform::ui::AnimatedValue highlight_;
  platform::ui::FrameTicker ticker_;
};

// A bottom-bar entry: glyph over label, checked when selected.
class BottomItem : public QAbstractButton {
 public:
  BottomItem(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
    // Keyboard focus only: a click would leave the focus ring on the item.
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true);
    // In an auto-exclusive group Qt refuses to uncheck the checked button. syncNavigation sets all
    // entries in turn and may uncheck the old one before it checks the new one.
    setAutoExclusive(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

 protected:
  // QAbstractButton would toggle a checkable button on click. With this empty, a click just emits
  // clicked, and the mark moves when syncNavigation calls setChecked.
  void nextCheckState() override {}  // the controller decides what is selected
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isChecked() ? QColor(theme::kBrandBlue) : QColor(theme::kGrey);
    if (isChecked()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(kShellPaleBlue));
      // A pill of 56 by 30 centred on the entry: in an entry 72 wide it spans x from 8 to 64. The
      // glyph is drawn in the same vertical band.
      p.drawRoundedRect(QRectF(width() / 2.0 - 28, 8, 56, 30), 15, 15);
    }
    if (hasFocus()) {
      p.setPen(QPen(QColor(theme::kBrandBlue), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
    }
    p.setFont(glyphFont(22));
    p.setPen(ink);
    p.drawText(QRect(0, 8, width(), 30), Qt::AlignCenter, glyphText(glyph_));
    p.setFont(themeFont(11, isChecked() ? 600 : 500));
    // text() holds the escaped form that syncNavigation stored, and plain drawText would show its
    // doubled ampersands, so the escaping is undone before painting.
    p.drawText(QRect(0, 42, width(), 20), Qt::AlignCenter, platform::ui::unescapeMnemonics(text()));
  }

 private:
  Glyph glyph_;
};

// Centres a page at most `maxWidth` wide with the window's side margins.
class PageFrame : public QWidget {
 public:
  // The content has the sole stretch factor, so it takes the width first and the spacers share
  // what is left beyond its cap. In a frame 1400 wide with margins of 32 and a cap of 1200, 1336
  // is available and 68 goes to each side.
  PageFrame(QWidget* content, int maxWidth, QWidget* parent = nullptr) : QWidget(parent), content_(content) {
    auto* row = new QHBoxLayout(this);
    row_ = row;
    row->setContentsMargins(32, 24, 32, 32);
    row->addStretch(0);
    content->setMaximumWidth(maxWidth);
    row->addWidget(content, 1, Qt::AlignTop);
    row->addStretch(0);
  }
  void setWide(bool wide) {
    const int side = wide ? 32 : 20;
    // Margins are set just on a real change, which spares a new layout pass on every sync.
    if (row_->contentsMargins().left() != side) row_->setContentsMargins(side, 24, side, 32);
  }

 private:
  QWidget* content_;
  QHBoxLayout* row_;
};

// The content follows the viewport's width and scrolls vertically. There is no horizontal scroll
// bar, so a page has to wrap or shrink to fit narrow windows.
QScrollArea* scrollingArea(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(content);
  area->viewport()->setAutoFillBackground(false);
  // This must come after setWidget, which turns automatic background filling on for the widget it
  // receives. With both backgrounds off, the shell's page colour shows through.
  content->setAutoFillBackground(false);
  return area;
}

}  // namespace

// Returns the English label; callers pass it through orvane::tr.
QString destinationLabel(Destination destination) {
  return QString::fromUtf8(kDestinations[indexOf(destination)].label);
}

// Position in kBottom of the entry to light up: findings counts as Home, activity as Settings.
int mobileIndex(Destination destination) {
  switch (destination) {
    case Destination::overview:
    case Destination::findings: return 0;
    case Destination::photos: return 1;
    case Destination::videos: return 2;
    case Destination::companion: return 3;
    case Destination::activity:
    case Destination::settings: return 4;
  }
  return 0;
}

// Widgets go into the column from top to bottom: top bar, error banner, tour, notice banner,
// pages, activity panel, selection bars, bottom bar. The page stack has the stretch and takes the
// height the others leave.
OrvaneShell::OrvaneShell(OrvaneController& controller, QWidget* parent) : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("orvane-shell"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(theme::kPageBackground));
  setPalette(palette);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  sidebar_ = buildSidebar();
  outer->addWidget(sidebar_);

  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  outer->addLayout(column, 1);

  topBar_ = buildTopBar();
  column->addWidget(topBar_);

  errorBanner_ = new platform::ui::MessageBar(this);
  errorBanner_->setObjectName(QStringLiteral("error-banner"));
  // Both banners close through the same clearMessage call, and the shell itself keeps no copy of
  // the messages.
  errorBanner_->onClose([this] { controller_.clearMessage(); });
  column->addWidget(errorBanner_);

  tour_ = new DesktopOnboarding(
      DesktopOnboarding::Callbacks{
          .onSkip =
              [this] {
                // The local flags are set before the controller is asked, so the tour disappears
                // on the next sync whether or not the dismissal has finished by then.
                state_._tourClosed = true;
                state_._tourReplay = false;
                platform::ui::detach(controller_.dismissOnboarding());
                rebuild();
              },
          .onFinish =
              [this] {
                state_._tourClosed = true;
                state_._tourReplay = false;
                platform::ui::detach(controller_.dismissOnboarding());
                // Finishing differs from skipping in that it goes straight on to setting up a
                // scan.
                platform::ui::detach(controller_.beginScanSetup());
                rebuild();
              },
          .onStep =
              [this](int n) {
                state_._tourStep = n;
                // The page behind the tour follows its steps: 0 and 1 show the overview, 2 the
                // findings, 3 and above the activity page.
                controller_.navigate(n <= 1 ? Destination::overview
                                            : n == 2 ? Destination::findings
                                                     : Destination::activity);
                rebuild();
              },
      },
      nullptr);
  // No scroll area of its own: one capped at its size hint cut the card off
  // once narrow windows wrapped its text onto more lines.
  tourBox_ = new QWidget(this);
  auto* tourLayout = new QVBoxLayout(tourBox_);
  tourLayout->setContentsMargins(24, 16, 24, 4);
  tourLayout->addWidget(tour_);
  tourBox_->setObjectName(QStringLiteral("tour-box"));
  column->addWidget(tourBox_);

  noticeBanner_ = new platform::ui::MessageBar(this);
  noticeBanner_->setObjectName(QStringLiteral("notice-banner"));
  noticeBanner_->onClose([this] { controller_.clearMessage(); });
  column->addWidget(noticeBanner_);

  pages_ = new platform::ui::CrossFadeStack(this);
  pages_->setDuration(260);
  pages_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  column->addWidget(pages_, 1);

  PageSet set = makePages();
  // Same order as kDestinations, since the index i below picks a page from one and a destination
  // from the other.
  std::array<ShellPage*, 7> built = {set.overview, set.findings, set.photos, set.videos,
                                     set.companion, set.activity, set.settings};
  for (std::size_t i = 0; i < built.size(); ++i) {
    pageWidgets_[i] = built[i];
    pageFrames_[i] = wrapPage(built[i], kDestinations[i].destination);
  }
  // The scan-access page scrolls above a fixed bar of its actions.
  scanAccess_ = set.scanAccess;
  auto* accessFrame = new QWidget;
  accessFrame->setObjectName(QStringLiteral("page-scan-access"));
  auto* accessColumn = new QVBoxLayout(accessFrame);
  accessColumn->setContentsMargins(0, 0, 0, 0);
  accessColumn->setSpacing(0);
  auto* accessPage = new PageFrame(scanAccess_, 920);
  accessColumn->addWidget(scrollingArea(accessPage, accessFrame), 1);
  scanAccessActions_ = set.scanAccessActions;
  // The strip exists just when there is an actions widget; the page then scrolls above it while
  // the buttons stay in reach. The widget has the same 920 cap as the page.
  if (set.scanAccessActions) {
    auto* actionsStrip = new RuledStrip(Qt::TopEdge, accessFrame);
    auto* actionsRow = new QHBoxLayout(actionsStrip);
    actionsRow->setContentsMargins(20, 12, 20, 12);
    actionsRow->addStretch();
    set.scanAccessActions->setMaximumWidth(920);
    actionsRow->addWidget(set.scanAccessActions, 1);
    actionsRow->addStretch();
    accessColumn->addWidget(actionsStrip);
  }
  scanAccessFrame_ = accessFrame;

  panel_ = new ActivityPanel(this);
  column->addWidget(panel_);

  selectionBar_ = set.findingsSelectionBar;
  // Either selection bar may be missing from the page set, which is why syncBars checks both
  // pointers before using them.
  if (selectionBar_) {
    selectionBar_->setParent(this);
    column->addWidget(selectionBar_);
  }
  photoBar_ = set.photoSelectionBar;
  // An empty widget stands in for a missing photo bar, so photoBarBox_ always exists and can be
  // opened or closed without a check.
  QWidget* photoBarChild = photoBar_ ? static_cast<QWidget*>(photoBar_) : new QWidget;
  photoBarBox_ = new platform::ui::AnimatedHeight(photoBarChild, 220, this);
  photoBarBox_->setOpen(false);
  column->addWidget(photoBarBox_);

  bottomBar_ = buildBottomBar();
  column->addWidget(bottomBar_);

  setMinimumSize(360, 480);
  // Last, because sync reaches into the widgets created above.
  sync();
}

OrvaneShell::~OrvaneShell() = default;

// The frame has no parent yet and is kept in pageFrames_; syncPages relies on the nesting made
// here, a scroll area whose widget is a PageFrame.
QWidget* OrvaneShell::wrapPage(ShellPage* page, Destination destination) {
  auto* frame = new PageFrame(page, 1200);
  auto* area = scrollingArea(frame, nullptr);
  area->setObjectName(QStringLiteral("page-") + QString::fromLatin1(kDestinations[indexOf(destination)].key));
  return area;
}

QWidget* OrvaneShell::buildSidebar() {
  auto* strip = new RuledStrip(Qt::RightEdge);
  strip->setObjectName(QStringLiteral("sidebar"));
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(14, 20, 14, 18);
  column->setSpacing(4);
  column->addWidget(new Brand(18, inner));
  column->addSpacing(18);
  sectionLabel_ = textLabel(11, 700, QColor(theme::kGrey), false, inner);
  QFont sectionFont = sectionLabel_->font();
  sectionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  sectionLabel_->setFont(sectionFont);
  column->addWidget(sectionLabel_);
  column->addSpacing(6);
  // navItems_ is filled by destination value and not by position, so the privacy note can sit
  // between the first five entries and the last two without affecting lookups.
  auto addItem = [&](Destination d) {
    auto* item = new NavItem(kDestinations[indexOf(d)].glyph, inner);
    item->setObjectName(QStringLiteral("nav-") + QString::fromLatin1(kDestinations[indexOf(d)].key));
    QObject::connect(item, &QAbstractButton::clicked, this, [this, d] { controller_.navigate(d); });
    navItems_[indexOf(d)] = item;
    column->addWidget(item);
  };
  for (Destination d : {Destination::overview, Destination::findings, Destination::photos, Destination::videos,
                        Destination::companion})
    addItem(d);
  column->addStretch(1);
  auto* privacy = new QWidget(inner);
  privacy->setObjectName(QStringLiteral("privacy-note"));
  // The selector limits the style to the note itself; without it the labels inside would also
  // receive the background and rounded corners.
  privacy->setStyleSheet(QStringLiteral("#privacy-note { background: #EFF5FF; border-radius: 14px; }"));
  auto* privacyColumn = new QVBoxLayout(privacy);
  privacyColumn->setContentsMargins(12, 12, 12, 12);
  privacyColumn->setSpacing(4);
  privacyColumn->addWidget(glyphLabel(Glyph::shield, 18, QColor(theme::kBrandBlue), privacy));
  privacyTitle_ = textLabel(12, 600, QColor(theme::kInk), true, privacy);
  privacyText_ = textLabel(11, 400, QColor(theme::kGrey), true, privacy);
  privacyColumn->addWidget(privacyTitle_);
  privacyColumn->addWidget(privacyText_);
  column->addWidget(privacy);
  column->addSpacing(10);
  addItem(Destination::activity);
  addItem(Destination::settings);

  auto* area = scrollingArea(inner, strip);
  auto* layout = new QVBoxLayout(strip);
  // The right margin of 1 keeps the scroll area off the rule that the strip paints.
  layout->setContentsMargins(0, 0, 1, 0);
  layout->addWidget(area);
  strip->setFixedWidth(224);
  return strip;
}

QWidget* OrvaneShell::buildTopBar() {
  auto* bar = new RuledStrip(Qt::BottomEdge);
  bar->setObjectName(QStringLiteral("top-bar"));
  bar->setFixedHeight(64);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(32, 0, 32, 1);
  row->setSpacing(12);
  topTitle_ = textLabel(12, 500, QColor(theme::kGrey), true, bar);
  topTitle_->setMaximumHeight(34);
  topBrand_ = new Brand(18, bar);
  topTag_ = new Tag(QStringLiteral("LOCAL PROCESSING"), QColor(0xFF17856C), Icon::lock, bar);
  topTag_->setObjectName(QStringLiteral("top-tag"));
  row->addWidget(topBrand_);
  row->addWidget(topTitle_);
  row->addWidget(topTag_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // The slot holds the language button's place in the row, so syncTopBar can replace the button
  // without working out where to insert it.
  languageSlot_ = new QWidget(bar);
  auto* slotLayout = new QHBoxLayout(languageSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  row->addWidget(languageSlot_);
  refresh_ = themedButton(ButtonKind::text, bar);
  refresh_->setObjectName(QStringLiteral("refresh-storage"));
  // The button shows a character from the icon font, so its meaning in words comes from the
  // tooltip and accessible name set in syncTopBar.
  refresh_->setFont(glyphFont(20));
  refresh_->setText(glyphText(Glyph::refresh));
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] { platform::ui::detach(controller_.refreshInfo()); });
  row->addWidget(refresh_);
  return bar;
}

QWidget* OrvaneShell::buildBottomBar() {
  auto* bar = new RuledStrip(Qt::TopEdge);
  bar->setObjectName(QStringLiteral("bottom-bar"));
  bar->setFixedHeight(72);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 1, 8, 0);
  row->setSpacing(0);
  for (std::size_t i = 0; i < kBottom.size(); ++i) {
    auto* item = new BottomItem(kBottom[i].glyph, bar);
    item->setObjectName(QStringLiteral("bottom-") + QString::number(i));
    // Copied for the lambda, which runs long after the loop has ended.
    const Destination d = kBottom[i].destination;
    QObject::connect(item, &QAbstractButton::clicked, this, [this, d] { controller_.navigate(d); });
    bottomItems_[i] = item;
    row->addWidget(item);
  }
  return bar;
}

bool OrvaneShell::wide() const { return width() >= kWideFrom; }

// The manual review belongs to one scan. If generation 3 was recorded and scanGeneration is now 4,
// the result is false and the review lapses without being cleared; with nothing recorded it is
// false too.
bool OrvaneShell::manualReview() const {
  return state_._manualReviewGeneration && *state_._manualReviewGeneration == controller_.scanGeneration;
}

// Tells syncBars to leave the activity panel hidden during a scan on the overview and photos
// pages, so progress is not shown twice.
bool OrvaneShell::scanCardVisible() const {
  return controller_.workState == WorkState::scanning &&
         (controller_.destination == Destination::overview || controller_.destination == Destination::photos);
}

ShellPage* OrvaneShell::page(Destination destination) const { return pageWidgets_[indexOf(destination)]; }
QWidget* OrvaneShell::tourBox() const { return tourBox_; }
QAbstractButton* OrvaneShell::refreshButton() const { return refresh_; }
QAbstractButton* OrvaneShell::navItem(Destination destination) const { return navItems_[indexOf(destination)]; }
// The index is not checked and must be a valid position in kBottom, 0 to 4.
QAbstractButton* OrvaneShell::bottomItem(int index) const { return bottomItems_[static_cast<std::size_t>(index)]; }
// Empty when the entry shows no count; reflects the last sync.
QString OrvaneShell::navCount(Destination destination) const {
  return static_cast<NavItem*>(navItems_[indexOf(destination)])->count();
}

// Several calls in one turn of the event loop lead to one sync, and a caller's handler returns
// before widgets change under it. Passing this as the timer's context cancels the call if the
// shell is destroyed first.
void OrvaneShell::rebuild() {
  if (syncQueued_) return;
  syncQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before sync() so that a rebuild() requested during it queues another round and is
    // not lost.
    syncQueued_ = false;
    sync();
  });
}

void OrvaneShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Layouts handle ordinary resizing; a sync is needed just when the width crosses the limit, for
  // example from 860 to 840.
  if (wide() != lastWide_) sync();
}

void OrvaneShell::sync() {
  // Stored first, so resizeEvent compares against the layout that this sync is applying.
  lastWide_ = wide();
  syncTopBar();
  syncNavigation();
  syncBanners();
  syncTour();
  syncPages();
  syncBars();
}

void OrvaneShell::syncTopBar() {
  const bool w = wide();
  const Destination d = controller_.destination;
  setText(topTitle_, orvane::tr(destinationLabel(d)));
  topTitle_->setVisible(w);
  topTag_->setVisible(w);
  topTag_->retranslate();
  topBrand_->setVisible(!w);
  static_cast<QHBoxLayout*>(topBar_->layout())->setContentsMargins(w ? 32 : 20, 0, w ? 32 : 20, 1);
  // The language pill shows the choice in the current language's words; it
  // is made again when either changes.
  if (!languageButton_ || languageShown_ != controller_.language || languageLocale_ != OrvaneStrings::current()) {
    // Made again on a change, which its own menu may have caused: the old
    // one goes once its handler has returned.
    if (languageButton_) {
      // Hidden at once so that the old and new buttons do not share the slot while the old one
      // waits for deletion.
      languageButton_->hide();
      languageButton_->deleteLater();
    }
    languageShown_ = controller_.language;
    languageLocale_ = OrvaneStrings::current();
    languageButton_ = new LanguageMenuButton(
        controller_.language,
        [this](std::optional<QString> code) { platform::ui::detach(controller_.setLanguage(code)); }, languageSlot_);
    languageButton_->setObjectName(QStringLiteral("language-menu"));
    languageSlot_->layout()->addWidget(languageButton_);
  }
  const QString refreshText = orvane::tr(QStringLiteral("Refresh available storage"));
  refresh_->setToolTip(refreshText);
  refresh_->setAccessibleName(refreshText);
  refresh_->setEnabled(!controller_.busy());
}

void OrvaneShell::syncNavigation() {
  const bool w = wide();
  sidebar_->setVisible(w);
  bottomBar_->setVisible(!w);
  setText(sectionLabel_, orvane::tr(QStringLiteral("YOUR SPACE")));
  setText(privacyTitle_, orvane::tr(QStringLiteral("Your files stay yours.")));
  setText(privacyText_, orvane::tr(QStringLiteral("Analysis happens on your devices. You approve every change.")));
  const Destination current = controller_.destination;
  for (const DestinationInfo& info : kDestinations) {
    auto* item = static_cast<NavItem*>(navItems_[indexOf(info.destination)]);
    QString count;
    // Findings alone carries a count, and an empty list gives an empty string, not "0", so the
    // label keeps its full width.
    if (info.destination == Destination::findings && !controller_.findings.empty())
      count = QString::number(controller_.findings.size());
    item->set(orvane::tr(QString::fromUtf8(info.label)), info.destination == current, count);
  }
  const int selected = mobileIndex(current);
  for (std::size_t i = 0; i < kBottom.size(); ++i) {
    auto* item = bottomItems_[i];
    const QString label = orvane::tr(QString::fromUtf8(kBottom[i].label));
    if (const QString escaped = platform::ui::escapeMnemonics(label); item->text() != escaped) item->setText(escaped);
    item->setAccessibleName(label);
    item->setChecked(static_cast<int>(i) == selected);
  }
}

void OrvaneShell::syncBanners() {
  // The message is read just when there is one; visibility is set in both cases, so a cleared
  // message removes its banner. Error and notice are independent and can show together.
  if (controller_.error) {
    errorBanner_->set(glyphText(Glyph::info), glyphFont(18), orvane::tr(*controller_.error),
                      {QColor(0xFFFDECEC), QColor(0xFFB42318), QColor(0xFFB42318)});
    errorBanner_->closeButton()->setAccessibleName(orvane::tr(QStringLiteral("Close")));
  }
  errorBanner_->setVisible(controller_.error.has_value());
  if (controller_.notice) {
    noticeBanner_->set(glyphText(Glyph::checkCircle), glyphFont(18), orvane::tr(*controller_.notice),
                       {QColor(kShellPaleBlue), QColor(theme::kInk), QColor(theme::kBrandBlue)});
    noticeBanner_->closeButton()->setAccessibleName(orvane::tr(QStringLiteral("Close")));
  }
  noticeBanner_->setVisible(controller_.notice.has_value());
}

void OrvaneShell::syncTour() {
  const OrvaneController& c = controller_;
  // A replay brings the tour back although it was dismissed before, but closing and being busy
  // outrank it. Outside a replay the tour waits for initialisation and loaded preferences, so it
  // does not flash up for someone who has dismissed it. The step is kept in state_, so a tour
  // hidden by a busy spell resumes where it was.
  const bool show = !state_._tourClosed && !c.busy() &&
                    (state_._tourReplay || (c.initialized && c.preferencesLoaded && !c.tourDismissed));
  if (show) tour_->setStep(state_._tourStep);
  tourBox_->setVisible(show);
}

// Preparing a scan replaces the destination's page without changing the destination, so the former
// page returns when preparation ends.
void OrvaneShell::syncPages() {
  const bool w = wide();
  ShellPage* next = controller_.preparingScan ? scanAccess_ : page(controller_.destination);
  QWidget* frame = controller_.preparingScan ? scanAccessFrame_ : pageFrames_[indexOf(controller_.destination)];
  // Synced before it becomes current, so the cross-fade brings in a page with up-to-date content.
  next->sync(controller_, *this);
  if (controller_.preparingScan && scanAccessActions_) scanAccessActions_->sync(controller_, *this);
  // Hidden pages get the new margins as well, so they are already right when they are shown.
  for (QWidget* f : pageFrames_)
    if (auto* area = qobject_cast<QScrollArea*>(f)) static_cast<PageFrame*>(area->widget())->setWide(w);
  current_ = next;
  pages_->setCurrent(frame);
  // The findings page out of sight still shows rows of findings removed
  // since it last synced; once it lets go of them they can be freed.
  ShellPage* findings = page(Destination::findings);
  // If findings is the page on show, it was synced above and needs no second pass. The removal
  // counter avoids syncing the hidden page when nothing was removed since last time.
  if (findings && findings != next && findingsRemovals_ != controller_.findings.removals())
    findings->sync(controller_, *this);
  findingsRemovals_ = controller_.findings.removals();
  // Must stay after the sync above: the rows have to let go of removed findings before these are
  // freed.
  controller_.findings.releaseRemoved();
}

void OrvaneShell::syncBars() {
  const OrvaneController& c = controller_;
  // The panel covers running work and also stays after a cancelled or failed run, so the outcome
  // can be seen. It gives way to scan preparation and to the scan card.
  const bool panel = !c.preparingScan &&
                     (c.busy() || c.workState == WorkState::cancelled || c.workState == WorkState::failed) &&
                     !scanCardVisible();
  if (panel) panel_->sync(controller_, *this);
  panel_->setVisible(panel);
  if (selectionBar_) {
    // The findings bar needs a manual review of the current scan and disappears while work is
    // running.
    const bool show = !c.preparingScan && c.destination == Destination::findings && manualReview() && !c.busy();
    if (show) selectionBar_->sync(controller_, *this);
    selectionBar_->setVisible(show);
  }
  const bool photoBar = c.destination == Destination::photos && !state_._selectedPhotos.empty();
  if (photoBar && photoBar_) photoBar_->sync(controller_, *this);
  // The photo bar opens and closes through its animated box, where the other two bars are simply
  // shown or hidden. It is synced just when opening or open, so it keeps its last content while it
  // closes.
  photoBarBox_->setOpen(photoBar && photoBar_);
}

namespace {

// A ready answer of false, so that a refused confirm() can be awaited like a real one.
platform::ui::Task<bool> declined() { co_return false; }

// Only plain pointers cross into the coroutine: g++ 12 destroys a
// coroutine's by-value parameters twice when its caller finishes while
// being resumed from it.
platform::ui::Task<bool> settleConfirmation(QPointer<OrvaneShell>* shell, platform::ui::Task<bool>* asking) {
  // The coroutine takes ownership of both heap objects here, and they are freed when its frame
  // ends.
  std::unique_ptr<QPointer<OrvaneShell>> self(shell);
  std::unique_ptr<platform::ui::Task<bool>> task(asking);
  const bool accepted = co_await std::move(*task);
  // The shell may be destroyed while the dialog is open; the QPointer is then null and there is no
  // flag left to reset.
  if (*self) (*self)->state()._dialogOpen = false;
  co_return accepted;
}

}  // namespace

// Translates the title and the action label itself, so callers pass the English text; content is
// used as given. The shell takes charge of content in either case. The result is true if the user
// accepted, and false at once if another confirmation is open.
platform::ui::Task<bool> OrvaneShell::confirm(QString title, QWidget* content, QString actionLabel, bool destructive) {
  if (state_._dialogOpen) {
    // The caller has handed the widget over, and no dialog will take it, so it is deleted here.
    delete content;
    return declined();
  }
  // Set before the dialog is created, so a second request arriving while it is open is declined;
  // settleConfirmation clears it after the answer.
  state_._dialogOpen = true;
  auto* asking = new platform::ui::Task<bool>(platform::ui::confirm(
      this, platform::ui::ConfirmOptions{orvane::tr(title), content, orvane::tr(QStringLiteral("Keep reviewing")), orvane::tr(actionLabel),
                                         destructive ? QColor(0xFFB84040) : QColor(theme::kBrandBlue), 480}));
  // The shell goes in as a QPointer and not a plain this, because the answer can arrive after the
  // shell is gone.
  return settleConfirmation(new QPointer<OrvaneShell>(this), asking);
}

}  // namespace orvane
