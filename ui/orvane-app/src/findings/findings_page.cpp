/*
 * Builds the findings page and keeps it in step with the controller and the shell's state. The
 * constructor creates two layouts, one for the time before a first scan and one for results, and
 * sync shows one of them and fills it. Search, filter, sort and focus input is written to the
 * shell's state, after which changed() runs sync again and asks the shell to rebuild. Totals come
 * from a shared row cache that refreshRows must bring up to date before they are read. Two
 * coroutines run the cleanups and guard against a second start with flags in the shell's state.
 */
#include "orvane_app/findings_page.hpp"

#include "orvane_app/activity_page.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <algorithm>

namespace orvane {
namespace {

constexpr theme::TextStyle kSectionTitle{17, 700, -0.2, 0, theme::kInk};
constexpr theme::TextStyle kPageEyebrow{11, 700, 0.8, 0, theme::kBrandBlue};

QLineEdit* searchField(const QString& key, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(key);
  keepSource(field, QStringLiteral("Search findings, apps or folders"));
  field->setPlaceholderText(orvane::tr(QStringLiteral("Search findings, apps or folders")));
  field->setClearButtonEnabled(true);
  field->addAction(glyphIcon(glyph::kSearch, QColor::fromRgba(theme::kGrey)), QLineEdit::LeadingPosition);
  field->setFont(themeFont(13, 400));
  field->setMinimumHeight(40);
  field->setStyleSheet(QStringLiteral("QLineEdit{background:#F4F7FC;border:1px solid #E1E9F4;border-radius:12px;padding:0 8px;}"));
  // The clear button's tooltip; Qt names the action itself.
  for (QAction* action : field->actions()) {
    // The action exists only after setClearButtonEnabled(true), so this loop has to follow that
    // call. It matches on a name internal to Qt; if no action carries that name, the field works
    // as before and merely lacks the tooltip.
    if (action->objectName() == u"_q_qlineeditclearaction") action->setToolTip(orvane::tr(QStringLiteral("Clear search")));
  }
  return field;
}

// Both labels start empty and syncFolderBox fills them, finding them by the object names set here.
// Two of these boxes exist with the same child names, so a lookup has to start from the box and
// not from the page. The style rule selects by object name too, which keeps its background off the
// labels inside.
QWidget* folderBox(QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("folder-box"));
  box->setStyleSheet(QStringLiteral("#folder-box{background:#EEF5FF;border-radius:14px;}"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  auto* icon = new QLabel(box);
  icon->setPixmap(glyphIcon(glyph::kFolder, QColor::fromRgba(theme::kBrandBlue), 22).pixmap(22, 22));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  auto* title = plainLabel({}, theme::kLabelLarge, box);
  title->setObjectName(QStringLiteral("folder-title"));
  auto* path = plainLabel({}, theme::kBodyMedium, box);
  path->setObjectName(QStringLiteral("folder-path"));
  texts->addWidget(title);
  texts->addWidget(path);
  row->addLayout(texts, 1);
  return box;
}

QWidget* emptyCard(QWidget* parent) {
  auto* card = new platform::ui::Card(parent);
  card->setObjectName(QStringLiteral("findings-empty"));
  card->setBorder(QColor(0xFFE1E9F4), 1);
  card->setPadding(32);
  auto* icon = new QLabel(card);
  icon->setPixmap(glyphIcon(glyph::kSearch, QColor::fromRgba(theme::kBrandBlue), 30).pixmap(30, 30));
  icon->setAlignment(Qt::AlignCenter);
  card->body()->addWidget(icon);
  auto* title = keepSource(plainLabel(orvane::tr(QStringLiteral("Your next scan starts here.")), theme::kTitleMedium, card), QStringLiteral("Your next scan starts here."));
  title->setObjectName(QStringLiteral("empty-title"));
  title->setAlignment(Qt::AlignCenter);
  auto* text =
      keepSource(plainLabel(orvane::tr(QStringLiteral("Run a free, read-only scan to see what is taking space.")), theme::kBodyMedium, card), QStringLiteral("Run a free, read-only scan to see what is taking space."));
  text->setAlignment(Qt::AlignCenter);
  card->body()->addWidget(title);
  card->body()->addWidget(text);
  return card;
}

// Both styles use the same border width and padding, so a chip keeps its size when it is selected
// and its neighbours do not shift.
QString chipStyle(bool selected) {
  return selected ? QStringLiteral("QPushButton{background:#E8F1FF;color:#007AFF;border:1px solid #CFE0FA;border-radius:10px;"
                                   "padding:6px 12px;}")
                  : QStringLiteral("QPushButton{background:white;color:#687280;border:1px solid #E1E9F4;border-radius:10px;"
                                   "padding:6px 12px;}");
}

}  // namespace

// The two cleanups hand their tasks back because _safeClean and confirmCleanup await them and act
// on the outcome. The other calls are detached here: they start from plain click handlers, which
// have nothing to await with and get no result back.
FindingsCalls controllerCalls() {
  FindingsCalls calls;
  calls.cleanSafeItems = [](OrvaneController& c) { return c.cleanSafeItems(); };
  calls.cleanup = [](OrvaneController& c) { return c.cleanup(); };
  calls.reveal = [](OrvaneController& c, const QString& path) { platform::ui::detach(c.reveal(path)); };
  calls.scan = [](OrvaneController& c) { platform::ui::detach(c.scan()); };
  calls.prepareScan = [](OrvaneController& c) { platform::ui::detach(c.prepareScan()); };
  calls.refreshInfo = [](OrvaneController& c) { platform::ui::detach(c.refreshInfo()); };
  calls.permanentGuide = [](OrvaneShell& shell) { platform::ui::detach(permanentGuide(shell, false)); };
  return calls;
}

FindingsPage::FindingsPage(QWidget* parent) : ShellPage(parent) {
  setObjectName(QStringLiteral("findings-page"));
  build();
}

// The bar is created without a parent, so deleting the page's child widgets would not reach it and
// the page has to delete it itself.
FindingsPage::~FindingsPage() { delete selectionBar_; }

ShellBlock* FindingsPage::selectionBar() const { return selectionBar_; }

// Gives null when the shell's findings page is not a FindingsPage, so callers have to check the
// result.
FindingsPage* FindingsPage::of(OrvaneShell& shell) { return dynamic_cast<FindingsPage*>(shell.page(Destination::findings)); }

// Call this after writing to the shell's state. It repeats sync with the controller and shell last
// seen, so the page shows the new state before the shell is asked to rebuild. While those pointers
// are null it does nothing.
void FindingsPage::changed() {
  if (c_ && shell_) sync(*c_, *shell_);
  if (shell_) shell_->rebuild();
}

// Runs once, before any controller or shell is known. The handlers connected here therefore
// capture the page and read c_ and shell_ when they fire, which also lets them follow a later sync
// that brings a different controller or shell. The order of the two toolbars matters:
// buildManualToolbar connects to firstSearch_, which buildFindingsToolbar creates.
void FindingsPage::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The shell's page frame scrolls; a scroll area of our own inside it would
  // shrink to its small hint and cut the page off.
  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("findings-content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(32, 28, 32, 32);
  column->setSpacing(0);
  outer->addWidget(content);

  // First-run layout.
  firstRun_ = new QWidget(content);
  firstRun_->setObjectName(QStringLiteral("findings-first-run"));
  auto* first = new QVBoxLayout(firstRun_);
  first->setContentsMargins(0, 0, 0, 0);
  first->setSpacing(16);
  auto* heading = new QWidget(firstRun_);
  auto* headingLayout = new QVBoxLayout(heading);
  headingLayout->setContentsMargins(0, 0, 0, 0);
  headingLayout->setSpacing(6);
  headingLayout->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("This Mac")).toUpper(), kPageEyebrow, heading), QStringLiteral("This Mac"), true));
  auto* titleRow = new QHBoxLayout();
  auto* title = keepSource(plainLabel(orvane::tr(QStringLiteral("Discover the space you missed.")), theme::kHeadlineMedium, heading), QStringLiteral("Discover the space you missed."));
  title->setObjectName(QStringLiteral("findings-heading"));
  titleRow->addWidget(title, 1);
  firstScanAgain_ = keepSource(themedButton(orvane::tr(QStringLiteral("Scan again")), ReviewButtonKind::filled, heading, glyph::kRadar), QStringLiteral("Scan again"));
  firstScanAgain_->setObjectName(QStringLiteral("first-scan-again"));
  titleRow->addWidget(firstScanAgain_, 0, Qt::AlignTop);
  headingLayout->addLayout(titleRow);
  const QString description =
      QStringLiteral("Each finding tells you what it is, why it is here, and what happens if you remove it.");
  headingLayout->addWidget(keepSource(plainLabel(orvane::tr(description), theme::kBodyLarge, heading), description));
  first->addWidget(heading);
  firstFolder_ = folderBox(firstRun_);
  first->addWidget(firstFolder_);
  first->addSpacing(4);
  first->addWidget(buildFindingsToolbar());
  firstSummary_ = new CleanupSummary(firstRun_);
  first->addWidget(firstSummary_);
  first->addWidget(emptyCard(firstRun_));
  column->addWidget(firstRun_);

  // Results layout.
  results_ = new QWidget(content);
  results_->setObjectName(QStringLiteral("findings-results"));
  auto* res = new QVBoxLayout(results_);
  res->setContentsMargins(0, 0, 0, 0);
  res->setSpacing(20);
  hero_ = new ResultsHero(false, results_);
  res->addWidget(hero_);
  summary_ = new CleanupSummary(results_);
  res->addWidget(summary_);
  auto* foundRow = new QHBoxLayout();
  foundRow->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("Found on this Mac")), kSectionTitle, results_), QStringLiteral("Found on this Mac")), 1);
  scanAgain_ = keepSource(themedButton(orvane::tr(QStringLiteral("Scan again")), ReviewButtonKind::text, results_, glyph::kRadar), QStringLiteral("Scan again"));
  scanAgain_->setObjectName(QStringLiteral("scan-again"));
  foundRow->addWidget(scanAgain_);
  res->addLayout(foundRow);
  tiles_ = new CategoryTiles(
      [this](const QString& category) {
        if (shell_) _openManualReview(*shell_, category);
      },
      results_);
  res->addWidget(tiles_);

  review_ = new QWidget(results_);
  review_->setObjectName(QStringLiteral("manual-review"));
  auto* rev = new QVBoxLayout(review_);
  rev->setContentsMargins(0, 0, 0, 0);
  rev->setSpacing(14);
  auto* reviewRow = new QHBoxLayout();
  reviewRow->addWidget(keepSource(plainLabel(orvane::tr(QStringLiteral("Review items")), kSectionTitle, review_), QStringLiteral("Review items")), 1);
  auto* back = keepSource(themedButton(orvane::tr(QStringLiteral("Back to simple view")), ReviewButtonKind::text, review_, glyph::kBack), QStringLiteral("Back to simple view"));
  back->setObjectName(QStringLiteral("back-to-simple"));
  connect(back, &QPushButton::clicked, this, [this] {
    if (!shell_) return;
    // Only the stored generation is cleared, undoing what _openManualReview set. The focused
    // category, tier filter and search stay as they are until something else writes them.
    shell_->state()._manualReviewGeneration.reset();
    changed();
  });
  reviewRow->addWidget(back);
  rev->addLayout(reviewRow);
  rev->addWidget(buildManualToolbar());
  reviewFolder_ = folderBox(review_);
  rev->addWidget(reviewFolder_);
  // These callbacks use c_ without a null check. They rely on sync storing the controller before
  // it hands the table its rows.
  table_ = new ReviewTable(
      ReviewTable::Actions{
          .toggle = [this](const Finding& f) { c_->toggle(f); },
          .selectMany = [this](const std::vector<Finding>& list) { c_->selectMany(list); },
          .deselectMany = [this](const std::vector<Finding>& list) { c_->deselectMany(list); },
          .details = {.reveal = [this](const QString& path) { calls_.reveal(*c_, path); },
                      .prepareScan = [this] { calls_.prepareScan(*c_); },
                      .exclude = [this](const Finding& f) { c_->exclude(f); }}},
      review_);
  rev->addWidget(table_);
  res->addWidget(review_);
  column->addWidget(results_);
  column->addStretch(1);

  connect(scanAgain_, &QPushButton::clicked, this, [this] {
    if (c_) calls_.scan(*c_);
  });
  connect(firstScanAgain_, &QPushButton::clicked, this, [this] {
    if (c_) calls_.scan(*c_);
  });

  // A widget without a parent would open as a window of its own if shown, so the bar starts
  // hidden. selectionBar() hands it out to be placed elsewhere.
  selectionBar_ = new FindingsSelectionBar;
  selectionBar_->hide();
}

// The search field and chips write to the same _search and _tierFilter as the manual toolbar, so a
// choice made in one layout carries over to the other.
QWidget* FindingsPage::buildFindingsToolbar() {
  auto* bar = new QWidget(firstRun_);
  bar->setObjectName(QStringLiteral("findings-toolbar"));
  auto* layout = new QVBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  firstSearch_ = searchField(QStringLiteral("findings-search"), bar);
  layout->addWidget(firstSearch_);
  // textEdited fires for the user's typing but not for setText, so sync can copy the stored search
  // into the field without coming back through this handler.
  connect(firstSearch_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!shell_) return;
    shell_->state()._search = text;
    changed();
  });
  // One row of chips that scrolls sideways, each followed by 8 points.
  auto* scroll = new QScrollArea(bar);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  auto* row = new QWidget();
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(8);
  for (const QString& choice : tierChoices()) {
    auto* chip = new QPushButton(row);
    chip->setObjectName(QStringLiteral("tier-chip-") + choice);
    chip->setFont(themeFont(13, 600));
    chip->setCursor(Qt::PointingHandCursor);
    connect(chip, &QPushButton::clicked, this, [this, choice] {
      if (!shell_) return;
      shell_->state()._tierFilter = choice;
      changed();
    });
    // The position in chips_ has to match the position in tierChoices(), because sync pairs the
    // two by index when it sets text and style.
    chips_.push_back(chip);
    rowLayout->addWidget(chip);
  }
  rowLayout->addStretch(1);
  // The scroll area takes ownership of the row here, which is why the row was created without a
  // parent.
  scroll->setWidget(row);
  // The height is measured from the row, so this has to come after the loop that adds the chips. A
  // hint of 30, for example, gives a fixed height of 42.
  scroll->setFixedHeight(row->sizeHint().height() + 12);
  layout->addWidget(scroll);
  return bar;
}

QWidget* FindingsPage::buildManualToolbar() {
  manualToolbar_ = new QWidget(review_);
  manualToolbar_->setObjectName(QStringLiteral("manual-toolbar"));
  auto* layout = new QVBoxLayout(manualToolbar_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  manualRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
  manualRow_->setSpacing(10);
  reviewSearch_ = searchField(QStringLiteral("review-search"), manualToolbar_);
  connect(reviewSearch_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!shell_) return;
    shell_->state()._search = text;
    changed();
  });
  // QLineEdit's own clear button does not emit textEdited.
  for (QLineEdit* field : {reviewSearch_, firstSearch_}) {
    // The check on the stored search stops a loop. When sync empties the field because the state
    // is already empty, this handler does nothing; without the check it would call changed() and
    // enter sync again from inside sync's own setText.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
      if (text.isEmpty() && shell_ && !shell_->state()._search.isEmpty()) {
        shell_->state()._search.clear();
        changed();
      }
    });
  }
  manualRow_->addWidget(reviewSearch_, 1);
  auto* menusBox = new QWidget(manualToolbar_);
  menus_ = new platform::ui::FlowLayout(menusBox, 10, 10);
  categoryMenu_ = menu(QStringLiteral("review-category-filter"));
  tierMenu_ = menu(QStringLiteral("review-tier-filter"));
  sortMenu_ = menu(QStringLiteral("review-sort"));
  for (QToolButton* button : {categoryMenu_, tierMenu_, sortMenu_}) {
    button->setParent(menusBox);
    menus_->addWidget(button);
  }
  manualRow_->addWidget(menusBox);
  layout->addLayout(manualRow_);
  return manualToolbar_;
}

// Returns a button with no parent and an empty menu. The caller has to give it a parent, and
// setMenu supplies its text and entries on each sync of the manual view.
QToolButton* FindingsPage::menu(const QString& key) {
  auto* button = new QToolButton();
  button->setObjectName(key);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setIcon(glyphIcon(glyph::kDropDown, QColor::fromRgba(theme::kInk)));
  button->setFont(themeFont(13, 600));
  button->setMinimumHeight(40);
  button->setStyleSheet(QStringLiteral("QToolButton{background:white;border:1px solid #E1E9F4;border-radius:12px;padding:0 12px;}"
                                       "QToolButton::menu-indicator{image:none;width:0;}"));
  // QToolButton does not take ownership of a menu passed to setMenu, so the button is made the
  // menu's parent to have both deleted together.
  button->setMenu(new QMenu(button));
  return button;
}

// Each entry pairs a value with a text: the text is translated and shown, while the untranslated
// value goes to choose. Handlers thus compare against fixed keys whatever the language. The menu
// is emptied and refilled on each call, so repeated syncs do not pile up entries.
void FindingsPage::setMenu(QToolButton* button, const QString& label,
                           const std::vector<std::pair<QString, QString>>& entries,
                           std::function<void(const QString&)> choose) {
  const QString shown = orvane::tr(label);
  // Qt reads an ampersand in button and menu text as a shortcut marker, so a name containing one
  // has to be escaped to show it. The accessible name and tooltip are given the plain text.
  button->setText(platform::ui::escapeMnemonics(shown));
  button->setAccessibleName(shown);
  button->setToolTip(translatedWith(QStringLiteral("Change %1"), {shown}));
  QMenu* menu = button->menu();
  menu->clear();
  for (const auto& [value, text] : entries) {
    QAction* action = menu->addAction(platform::ui::escapeMnemonics(orvane::tr(text)));
    action->setData(value);
    connect(action, &QAction::triggered, this, [choose, value] { choose(value); });
  }
  menu->setStyleSheet(QStringLiteral("QMenu::item{min-height:48px;padding:0 16px;}"));
}

// One row needs both enough width and small enough text. At 900 wide, a text scale of 1.4 gives
// 19.6 and stays on one row, while 1.5 gives 21 and stacks the search above the menus. It reads
// textScale_, so sync has to set that first.
void FindingsPage::arrangeManualToolbar() {
  const bool oneRow = manualToolbar_->width() >= 900 && 14 * textScale_ <= 20;
  manualRow_->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// Needs c_ to be set. Without a scan root the box is hidden and its old texts are left alone; they
// are written again before it is next of use.
void FindingsPage::syncFolderBox(QWidget* box) {
  const OrvaneController& controller_ = *c_;
  box->setVisible(controller_.scanRoot.has_value());
  if (!controller_.scanRoot) return;
  box->findChild<QLabel*>(QStringLiteral("folder-title"))
      ->setText(orvane::tr(controller_.workState == WorkState::scanning ? QStringLiteral("Scanning the selected folder")
                                                                        : QStringLiteral("Selected folder")));
  box->findChild<QLabel*>(QStringLiteral("folder-path"))->setText(*controller_.scanRoot);
}

// All four conditions must hold. A first scan in progress already switches to the results layout,
// even though the generation is still below 1 and nothing has been found.
bool FindingsPage::firstRunLayout(const OrvaneController& c) const {
  return c.scanGeneration < 1 && c.findings.empty() && c.workState != WorkState::scanning &&
         c.workState != WorkState::cleaning;
}

// Brings the whole page up to date and can be called as often as needed. The pointers and text
// scale are stored first because the helpers and callbacks below read the members, not the
// arguments. Only the visible layout is filled; the other one catches up when a later sync shows
// it.
void FindingsPage::sync(OrvaneController& controller_, OrvaneShell& shell) {
  retranslate(this, shownLanguage_);
  c_ = &controller_;
  shell_ = &shell;
  textScale_ = shell.textScale();
  OrvaneShellState& state_ = shell.state();
  const bool firstRun = firstRunLayout(controller_);
  firstRun_->setVisible(firstRun);
  results_->setVisible(!firstRun);
  const bool busy = controller_.busy();
  const bool manual = shell.manualReview();
  // setText moves the cursor to the end, so it is called only when the texts differ. While the
  // user types, the state already equals the field and the cursor stays where it is.
  if (firstSearch_->text() != state_._search) firstSearch_->setText(state_._search);
  if (reviewSearch_->text() != state_._search) reviewSearch_->setText(state_._search);

  if (firstRun) {
    firstScanAgain_->setEnabled(!busy);
    syncFolderBox(firstFolder_);
    std::vector<Finding> counted;
    for (const Finding& f : controller_.findings) {
      if (!controller_.isExcluded(f) && _matchesSearch(f, state_._search)) counted.push_back(f);
    }
    for (std::size_t i = 0; i < chips_.size(); ++i) {
      const QString& choice = tierChoices()[i];
      const auto count = std::count_if(counted.begin(), counted.end(), [&](const Finding& f) { return _inTier(f, choice); });
      chips_[i]->setText(orvane::tr(choice) + QStringLiteral(" · ") + QString::number(count));
      chips_[i]->setStyleSheet(chipStyle(choice == state_._tierFilter));
      chips_[i]->setProperty("selected", choice == state_._tierFilter);
    }
    firstSummary_->sync(controller_, shell);
  } else {
    // Has to come before the totals are read, since the groups and colours below are taken from
    // rows_. The same colour map goes to the tiles and later to the table, so a category looks
    // alike in both.
    refreshRows(controller_);
    const std::vector<CategoryTotals> groups = rows_.totals().activeGroups();
    const QHash<QString, QColor> colors = paletteColors(namesOf(rows_.totals().keptGroups()));
    hero_->sync(controller_, shell);
    summary_->sync(controller_, shell);
    scanAgain_->setEnabled(!busy);
    tiles_->sync(groups, colors, manual ? state_._focusedCategory : std::nullopt, textScale_, controller_.reducedMotion);
    review_->setVisible(manual);
    if (manual) {
      std::vector<std::pair<QString, QString>> categories{{QStringLiteral("all"), QStringLiteral("All categories")}};
      for (const CategoryTotals& group : groups) categories.emplace_back(group.name, group.name);
      setMenu(categoryMenu_, state_._focusedCategory.value_or(QStringLiteral("All categories")), categories,
              [this](const QString& value) { _focus(value == u"all" ? std::nullopt : std::optional(value)); });
      ReviewTable::Input input = reviewRows(controller_, state_);
      std::vector<std::pair<QString, QString>> tiers;
      for (const QString& choice : tierChoices()) tiers.emplace_back(choice, choice);
      setMenu(tierMenu_, orvane::tr(state_._tierFilter) + QStringLiteral(" · ") + QString::number(shown_.tierCount), tiers,
              [this](const QString& value) {
                shell_->state()._tierFilter = value;
                changed();
              });
      std::vector<std::pair<QString, QString>> sorts;
      for (FindingSort sort : {FindingSort::size, FindingSort::safest, FindingSort::name}) {
        // Menu values are strings, so the sort order travels as its enum number in decimal text,
        // and the handler below turns it back with toInt and a cast.
        sorts.emplace_back(QString::number(static_cast<int>(sort)), label(sort));
      }
      setMenu(sortMenu_, label(state_._sort), sorts, [this](const QString& value) {
        shell_->state()._sort = static_cast<FindingSort>(value.toInt());
        changed();
      });
      arrangeManualToolbar();
      syncFolderBox(reviewFolder_);
      input.colors = colors;
      input.selected = controller_.selected.set();
      input.selectionRevision = controller_.selected.revision();
      input.busy = busy;
      input.windowHeight = shell.height();
      input.textScale = textScale_;
      table_->sync(std::move(input));
    }
  }
}

// Refreshes the rows itself, so it does not depend on an earlier sync. It returns scanFound, a
// separate total from the found value that figures() reports.
std::int64_t FindingsPage::foundBytes(const OrvaneController& c) {
  refreshRows(c);
  return rows_.totals().scanFound;
}

HeroFigures FindingsPage::figures(const OrvaneController& c) {
  refreshRows(c);
  const RowTotals& totals = rows_.totals();
  HeroFigures figures;
  figures.reclaimable = totals.reclaimable;
  figures.found = totals.found;
  figures.needsReview = totals.needsReview;
  // The completion label changes only with the coverage count and the scan's own figures.
  const std::int64_t issues = totals.coveragePlaces();
  // The label is rebuilt only when one of the compared values differs from the cached ones. A new
  // input to the label has to be added to both this comparison and the stored entry, or an
  // outdated label would be kept.
  CoverageCache& cache = coverage_;
  if (!cache.valid || cache.issues != issues || cache.workState != c.workState || cache.interrupted != c.scanInterrupted ||
      cache.completed != c.completedLocations || cache.failed != c.failedLocations || cache.processed != c.scanProcessed ||
      cache.unavailable != c.unavailableLocations) {
    // The values are assigned by position, so their order has to match the order of the fields in
    // CoverageCache.
    cache = {true, c.workState, c.scanInterrupted, c.completedLocations, c.failedLocations, c.scanProcessed,
             c.unavailableLocations, issues, c.scanCompletionLabel(issues)};
  }
  figures.coverageIssues = issues;
  // Gaps add the unavailable locations to the issues: 3 issues and 2 unavailable locations give 5
  // gaps, while coverageIssues stays at 3.
  figures.coverageGaps = issues + c.unavailableLocations;
  figures.completionLabel = cache.label;
  figures.diskStop = totals.anyDiskStop();
  return figures;
}

// The result is reused while both the row version and the selection's revision are unchanged. The
// returned reference points into the cache and is overwritten by the next recalculation, so copy
// what has to last longer.
const SelectionFigures& FindingsPage::selectionFigures(const OrvaneController& c) {
  refreshRows(c);
  SelectionCache& cache = selection_;
  if (cache.rowsVersion == rowsVersion_ && cache.revision == c.selected.revision()) return cache.figures;
  cache.rowsVersion = rowsVersion_;
  cache.revision = c.selected.revision();
  SelectionFigures& figures = cache.figures;
  figures = {};
  figures.count = c.selected.size();
  std::vector<CategoryTotals> groups;
  QHash<QString, std::size_t> at;
  const std::vector<FindingFacts>& facts = rows_.facts();
  // The selection is usually far smaller than the list: look its ids up.
  const auto take = [&](const FindingFacts& row) {
    figures.bytes += row.bytes;
    std::size_t k = groups.size();
    if (const auto it = at.constFind(row.category); it != at.constEnd()) {
      k = *it;
    } else {
      at.insert(row.category, k);
      groups.push_back({row.category});
    }
    groups[k].bytes += row.bytes;
  };
  // The lookup path uses an index from the findings list to read facts, so both have to keep the
  // same order. An id with no finding, or with an index past the end of facts, is skipped.
  if (c.selected.size() < static_cast<qsizetype>(facts.size())) {
    std::vector<std::size_t> rows;
    for (const QString& id : c.selected.set())
      if (const auto index = c.findings.indexOf(id); index && *index < facts.size()) rows.push_back(*index);
    // Puts the rows back in list order, as the other branch walks them, so both paths meet the
    // categories in the same order before sorting.
    std::sort(rows.begin(), rows.end());
    for (std::size_t i : rows) take(facts[i]);
  } else {
    for (const FindingFacts& row : facts)
      if (c.selected.contains(row.id)) take(row);
  }
  sortCategoryTotals(groups);
  for (const CategoryTotals& group : groups) figures.groups.emplace_back(group.name, group.bytes);
  return figures;
}

// Starts the review from a clean filter: tier and search are reset so that leftovers cannot hide
// items of the chosen category. No category means all of them. The pointers are set here because
// the page may not have been synced yet, and changed() runs before navigate so the review is
// already filled when the page is requested.
void FindingsPage::_openManualReview(OrvaneShell& shell, std::optional<QString> category) {
  OrvaneShellState& state = shell.state();
  state._manualReviewGeneration = shell.c().scanGeneration;
  state._focusedCategory = std::move(category);
  state._tierFilter = QStringLiteral("All");
  state._search.clear();
  shell_ = &shell;
  c_ = &shell.c();
  changed();
  shell.c().navigate(Destination::findings);
}

void FindingsPage::_focus(std::optional<QString> category) {
  if (!shell_) return;
  shell_->state()._focusedCategory = std::move(category);
  changed();
}

// Does nothing if the controller is busy or a run has already begun. The flag is set before the
// first await, so a second call made while this one waits returns at once.
platform::ui::Task<> FindingsPage::_safeClean(OrvaneShell& shell) {
  OrvaneController& c = shell.c();
  if (c.busy() || shell.state()._safeCleanRunning) co_return;
  shell.state()._safeCleanRunning = true;
  shell_ = &shell;
  c_ = &c;
  changed();
  // The page or the shell may be destroyed while the cleanup is awaited. Both are checked before
  // any member is touched again.
  QPointer<FindingsPage> self(this);
  QPointer<OrvaneShell> frame(&shell);
  // A local copy lives in the coroutine's frame, so the callable outlasts the page if the page
  // goes away during the await.
  const auto run = calls_.cleanSafeItems;
  std::exception_ptr failure;
  try {
    co_await run(c);
  } catch (...) {
    // The exception is held back so that the running flag is cleared after a failure too;
    // otherwise later calls would return early. It is passed on to the caller at the end.
    failure = std::current_exception();
  }
  if (self && frame) {
    frame->state()._safeCleanRunning = false;
    changed();
  }
  if (failure) std::rethrow_exception(failure);
}

// Asks for confirmation, then cleans up. An empty selection or an already open dialog ends it
// before the flag is touched. The dialog's toggle callback changes the controller's selection
// directly, and cleanup receives the controller, not the list of items shown.
platform::ui::Task<> FindingsPage::confirmCleanup(OrvaneShell& shell) {
  OrvaneController& controller = shell.c();
  std::vector<Map> items;
  // The ids as the list read them: a selection of tens of thousands is not read again.
  const std::span<const QString> ids = controller.findings.ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (controller.selected.contains(ids[i])) items.push_back(controller.findings[i].data());
  }
  if (items.empty()) co_return;
  if (shell.state()._dialogOpen) co_return;
  shell.state()._dialogOpen = true;
  QPointer<OrvaneShell> frame(&shell);
  const auto cleanup = calls_.cleanup;
  platform::ui::Completer<bool> answer;
  try {
    const auto reveal = calls_.reveal;
    // The selection bar's sum: the controller's selectedBytes, kept up to date as the selection moves.
    const std::int64_t selectedBytes = selectionFigures(controller).bytes;
    auto* dialog = new CleanupReviewDialog(
        std::move(items), selectedBytes, [reveal, &controller](const Finding& f) { reveal(controller, f.path()); },
        [&controller](const Finding& f) { controller.toggle(f); }, shell.window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A dialog closed without an answer counts as a refusal.
    connect(dialog, &QDialog::finished, dialog, [dialog, answer](int) mutable {
      answer.complete(dialog->answer().value_or(false));
    });
    // Covers a dialog destroyed without finishing, which would otherwise leave the coroutine
    // waiting forever. After a normal close, WA_DeleteOnClose makes this run as well, following
    // the finished handler, so the first answer is the one that has to count.
    connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
    dialog_ = dialog;
    // open() returns at once instead of blocking, so the result arrives through the completer
    // awaited below.
    dialog->open();
  } catch (...) {
    // Without this reset, a failure while creating the dialog would leave the flag set and block
    // later confirmations.
    shell.state()._dialogOpen = false;
    throw;
  }
  const bool confirmed = co_await answer;
  // Cleared before the cleanup starts, so the flag covers only the time the dialog is open and not
  // the work that follows.
  if (frame) frame->state()._dialogOpen = false;
  if (confirmed) co_await cleanup(controller);
}

}  // namespace orvane
