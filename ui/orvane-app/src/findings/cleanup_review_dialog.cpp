/*
 * Builds a modal list of cleanup candidates, grouped by what will happen to them, and records
 * whether the user agrees to go on. The constructor reads each item once into info_, which runs
 * parallel to given_; the int passed around as an item is an index into both. rebuild() derives
 * the groups, sums, labels and list rows from info_, open_ and removed_, and runs again after each
 * removal. Opening or closing details skips that and only adjusts open_ and openRemaining_ before
 * telling the list. finish() stores the answer and closes, while reject() closes without storing
 * one.
 */
#include "orvane_app/findings/cleanup_review_dialog.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/strings.hpp"
#include "platform/system/memory.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"
#include "review_entry_list.hpp"

#include <QHBoxLayout>
#include <QHash>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvane {
namespace {

constexpr theme::TextStyle kFooterNote{12, 400, 0, 0, theme::kGrey};
// From about this many items the copies the dialog holds come to megabytes.
constexpr std::size_t kLongSelection = 1000;

QString itemWord(std::size_t count) { return orvane::tr(count == 1 ? QStringLiteral("item") : QStringLiteral("items")); }

// A widget of the list that is no longer listed; a button inside it may be the one being pressed.
void dropBlock(QWidget*& block) {
  if (!block) return;
  block->hide();
  // Detaching takes the block out of the list's children at once, while deleteLater waits for the
  // event loop, so a click handler still on the stack returns into a live button.
  block->setParent(nullptr);
  block->deleteLater();
  block = nullptr;
}

// This array and the three below are indexed by Group cast to int, so their order must stay trash,
// tool, review. rebuild() relies on the same numbers when it tests groups[2] for items that need
// review.
const char* const kNotes[3] = {
    "Items move to Trash. Restore them from Activity while they remain unchanged in Trash. Space stays occupied "
    "until Trash is emptied.",
    "Cache tools remove their selected cache data. tarnwell cannot restore it; the tools can rebuild it when needed.",
    "Some selected items cannot be cleaned automatically. Keep reviewing to change your selection."};
const char* const kNoteKeys[3] = {"review-note-trash", "review-note-tool", "review-note-review"};
const char* const kHeadings[3] = {"Move to Trash", "Clear with cache tools", "Review required"};
const char* const kHeadingKeys[3] = {"review-heading-trash", "review-heading-tool", "review-heading-review"};

}  // namespace

CleanupReviewDialog::CleanupReviewDialog(std::vector<Map> items, std::int64_t selectedBytes, FindingCallback onReveal,
                                         FindingCallback onRemove, QWidget* parent)
    : QDialog(parent),
      given_(std::move(items)),
      givenBytes_(selectedBytes),
      onReveal_(std::move(onReveal)),
      onRemove_(std::move(onRemove)) {
  setObjectName(QStringLiteral("cleanup-review-dialog"));
  setWindowTitle(orvane::tr(QStringLiteral("Review your cleanup")));
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Qt::white);
  setPalette(background);
  info_.reserve(given_.size());
  // A long selection holds a few categories many times over: each is read once.
  std::unordered_map<std::string, QString> categories;
  for (const Map& item : given_) {
    const Finding finding(item);
    QString category;
    // The map is keyed by the raw text, so finding.category() runs once per distinct text: 5000
    // items in 4 categories cost 4 calls. An item without that text is read on its own, uncached.
    if (const std::string* text = textIn(item, "category")) {
      const auto [at, added] = categories.try_emplace(*text);
      if (added) at->second = finding.category();
      category = at->second;
    } else {
      category = finding.category();
    }
    // Exactly one entry is added per given item, in the same order, which keeps info_[i]
    // describing given_[i].
    info_.push_back({finding.id(), std::move(category), finding.bytes(), groupOf(item)});
  }
  // Details start open for a short list, closed for a long one.
  if (given_.size() <= 3) {
    // Open state is kept by id rather than by row, so it survives the reordering of rows in
    // rebuild(). Three items start open, four start closed.
    for (const Given& item : info_) open_.insert(item.id);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 18);
  layout->setSpacing(10);
  auto* title = plainLabel(orvane::tr(QStringLiteral("Review your cleanup")), theme::kTitleLarge, this);
  title->setObjectName(QStringLiteral("review-title"));
  title->setAccessibleName(title->text());
  title->setAccessibleDescription(QStringLiteral("heading"));
  layout->addWidget(title);
  auto* figures = new platform::ui::FlowLayout(nullptr, 16, 4);
  count_ = plainLabel({}, theme::kBodyMedium, this, false);
  count_->setObjectName(QStringLiteral("review-count"));
  size_ = plainLabel({}, theme::kBodyMedium, this, false);
  size_->setObjectName(QStringLiteral("review-size"));
  figures->addWidget(count_);
  figures->addWidget(size_);
  layout->addLayout(figures);
  layout->addWidget(divider(this));
  // The list asks for the open state through this callback instead of keeping its own, so open_
  // stays the single record of it. The indices it passes back refer to given_ and info_, not to
  // positions on screen.
  list_ = new ReviewEntryList(
      given_, [this](int item) { return open_.contains(info_[static_cast<std::size_t>(item)].id); },
      [this](int item, ReviewEntryList::Action action) {
        // A local Finding is made for the callbacks, so it lasts through _remove(), which replaces
        // the list's rows before it returns.
        const Finding finding(given_[static_cast<std::size_t>(item)]);
        switch (action) {
          case ReviewEntryList::Action::reveal:
            if (onReveal_) onReveal_(finding);
            break;
          case ReviewEntryList::Action::details: toggleDetails(item); break;
          case ReviewEntryList::Action::remove: _remove(finding); break;
        }
      },
      this);
  list_->setObjectName(QStringLiteral("review-entries"));
  layout->addWidget(list_, 1);
  layout->addWidget(divider(this));
  layout->addWidget(plainLabel(orvane::tr(QStringLiteral("Changed or in-use items are skipped.")), kFooterNote, this));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  keep_ = themedButton(orvane::tr(QStringLiteral("Keep reviewing")), ReviewButtonKind::text, this);
  keep_->setObjectName(QStringLiteral("keep-reviewing"));
  // The label is left empty here because rebuild() writes it from the counts.
  action_ = themedButton({}, ReviewButtonKind::filled, this, 0, 0xFF0068D9);
  action_->setObjectName(QStringLiteral("review-action"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter presses such a
  // button. With this off for both, Enter neither starts the cleanup nor closes the dialog through
  // them.
  action_->setAutoDefault(false);
  keep_->setAutoDefault(false);
  buttons->addWidget(keep_);
  buttons->addSpacing(8);
  buttons->addWidget(action_);
  layout->addLayout(buttons);
  connect(keep_, &QPushButton::clicked, this, [this] { finish(false); });
  connect(action_, &QPushButton::clicked, this, [this] { finish(true); });
  // Has to come after the widgets are made and info_ and open_ are filled, since it writes to
  // count_, size_, action_ and list_ without checking them.
  rebuild();
  keep_->setFocus();
}

CleanupReviewDialog::~CleanupReviewDialog() {
  // A long selection's copies are many small blocks that the heap would keep
  // once freed: freed here rather than after this body, they go back to the system.
  if (given_.size() < kLongSelection) return;
  // The list goes first because its callbacks read info_, open_ and given_, which are emptied
  // next. Deleting a child also removes it from its parent, so the base destructor does not delete
  // it again.
  delete list_;
  given_ = {};
  info_ = {};
  remaining_ = {};
  removed_ = {};
  open_ = {};
  // Has to follow the releases above, as only memory already freed can be handed back.
  platform::system::return_free_memory();
}

// Reads the action text straight from the map where it is present and builds a Finding only where
// it is not. An empty or unfamiliar action lands in review, and one such item is enough to keep
// the action button disabled.
CleanupReviewDialog::Group CleanupReviewDialog::groupOf(const Map& item) {
  const std::string* text = textIn(item, "action");
  const QString action = text ? QString() : Finding(item).action();
  if (text ? *text == "trash" : action == u"trash") return Group::trash;
  if (text ? *text == "tool" : action == u"tool") return Group::tool;
  return Group::review;
}

// Returns what is left after removals in the order the items were given, not in the size order
// shown on screen.
std::vector<Finding> CleanupReviewDialog::items() const {
  std::vector<Finding> out;
  out.reserve(remaining_.size());
  for (const int i : remaining_) out.emplace_back(given_[static_cast<std::size_t>(i)]);
  return out;
}

// Shows the caller's figure until the first removal and the dialog's own sum from then on. If the
// caller gave 5000 and the items add up to 4800, removing one of 300 changes the figure from 5000
// to 4500. The sum is current only after rebuild() has run.
std::int64_t CleanupReviewDialog::selectedBytes() const { return removed_.isEmpty() ? givenBytes_ : remainingBytes_; }

// Picks the wording by checking whether one group holds everything left: 3 trash items give "Move
// 3 items to Trash", 3 tool items "Clear 3 caches", and 2 of one with 1 of the other "Clean 3
// selected items". It reads groupCounts_ and remaining_, so rebuild() fills both before calling
// it.
QString CleanupReviewDialog::actionLabel() const {
  const std::size_t count = remaining_.size();
  const QString number = QString::number(count);
  if (groupCounts_[static_cast<int>(Group::trash)] == count)
    return translatedWith(QStringLiteral("Move %1 %2 to Trash"), {number, itemWord(count)});
  if (groupCounts_[static_cast<int>(Group::tool)] == count) {
    const QString word = orvane::tr(count == 1 ? QStringLiteral("cache") : QStringLiteral("caches"));
    return translatedWith(QStringLiteral("Clear %1 %2"), {number, word});
  }
  return translatedWith(QStringLiteral("Clean %1 selected items"), {number});
}

// Starts every count and sum from zero instead of adjusting them, so the result depends only on
// info_, removed_ and open_. Widgets are kept where they are still wanted, and only the rows are
// handed over anew.
void CleanupReviewDialog::rebuild() {
  remaining_.clear();
  groupCounts_ = {};
  remainingBytes_ = 0;
  openRemaining_ = 0;
  std::array<std::vector<int>, 3> groups;
  // Categories in the order they first occur, with their sums.
  QStringList categories;
  QHash<QString, std::int64_t> categoryBytes;
  for (std::size_t i = 0; i < info_.size(); ++i) {
    const Given& item = info_[i];
    if (!removed_.isEmpty() && removed_.contains(item.id)) continue;
    remaining_.push_back(static_cast<int>(i));
    groups[static_cast<int>(item.group)].push_back(static_cast<int>(i));
    remainingBytes_ += item.bytes;
    // Counts open items among those remaining; ids of removed items may linger in open_ and must
    // not count, or the comparison with remaining_.size() would go wrong.
    if (open_.contains(item.id)) ++openRemaining_;
    auto at = categoryBytes.find(item.category);
    if (at == categoryBytes.end()) {
      at = categoryBytes.insert(item.category, 0);
      categories.push_back(item.category);
    }
    *at += item.bytes;
  }
  for (std::size_t g = 0; g < 3; ++g) {
    groupCounts_[g] = groups[g].size();
    // Largest first within each group. The sort is stable, so items of equal size keep the order
    // they were given in.
    std::stable_sort(groups[g].begin(), groups[g].end(), [this](int a, int b) {
      return info_[static_cast<std::size_t>(a)].bytes > info_[static_cast<std::size_t>(b)].bytes;
    });
  }
  const std::size_t count = remaining_.size();
  count_->setText(translatedWith(QStringLiteral("%1 %2 selected"), {QString::number(count), itemWord(count)}));
  size_->setText(translatedWith(QStringLiteral("%1 selected size"), {bytesLabel(selectedBytes())}));
  action_->setText(platform::ui::escapeMnemonics(actionLabel()));
  // Needs at least one item and none that requires review; removing the last review item is what
  // enables the button.
  action_->setEnabled(count > 0 && groups[2].empty());

  // Summary: category chips for a mix, the show-all button for two or more.
  std::vector<std::pair<QString, std::int64_t>> chips;
  if (categories.size() >= 2) {
    for (const QString& category : categories) chips.emplace_back(category, categoryBytes.value(category));
    std::stable_sort(chips.begin(), chips.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  // Widgets no longer wanted are collected here and dropped at the end, because the list's current
  // rows still refer to them until setRows().
  std::vector<QWidget*> gone;
  if (categories.size() >= 2 || count >= 2) {
    syncSummary(chips);
  } else if (summary_) {
    gone.push_back(summary_);
    // The chip box and the button are children of the summary and go with it, so their pointers
    // are cleared too. chipTexts_ is emptied so that a new summary would not match the old texts
    // and stay without chips.
    summary_ = nullptr;
    chips_ = nullptr;
    allDetails_ = nullptr;
    chipTexts_.clear();
  }

  // With only trash items or only tool items the note says enough and no heading appears. Trash
  // beside tool items, or any review item, gives each non-empty group its heading.
  const bool headings = (!groups[0].empty() && !groups[1].empty()) || !groups[2].empty();
  for (std::size_t g = 0; g < 3; ++g) {
    const bool note = !groups[g].empty(), heading = note && headings;
    if (note && !notes_[g]) {
      notes_[g] = plainLabel(orvane::tr(QString::fromUtf8(kNotes[g])), theme::kBodyMedium, list_->viewport());
      notes_[g]->setObjectName(QString::fromLatin1(kNoteKeys[g]));
    } else if (!note && notes_[g]) {
      gone.push_back(std::exchange(notes_[g], nullptr));
    }
    if (heading && !headings_[g]) {
      headings_[g] = plainLabel(orvane::tr(QString::fromLatin1(kHeadings[g])), theme::kTitleMedium, list_->viewport());
      headings_[g]->setObjectName(QString::fromLatin1(kHeadingKeys[g]));
      headings_[g]->setAccessibleDescription(QStringLiteral("heading"));
    } else if (!heading && headings_[g]) {
      gone.push_back(std::exchange(headings_[g], nullptr));
    }
  }

  std::vector<ReviewEntryList::Row> rows;
  // Seven is the most that can come on top of the items: one summary, three notes and three
  // headings.
  rows.reserve(count + 7);
  if (summary_) rows.push_back({summary_});
  for (QLabel* note : notes_)
    if (note) rows.push_back({note});
  for (std::size_t g = 0; g < 3; ++g) {
    if (headings_[g]) rows.push_back({headings_[g]});
    // A row holds either a widget or, with a null widget, the index of an item for the list to
    // show itself.
    for (const int item : groups[g]) rows.push_back({nullptr, item});
  }
  list_->setRows(std::move(rows));
  for (QWidget* block : gone) dropBlock(block);
}

// Creates the summary on first use and afterwards only brings it up to date. Chip labels are
// rebuilt only if their texts changed, so removing an item of unknown effect on the sums costs no
// new widgets when the texts stay equal.
void CleanupReviewDialog::syncSummary(const std::vector<std::pair<QString, std::int64_t>>& chips) {
  if (!summary_) {
    summary_ = new QWidget(list_->viewport());
    summary_->setObjectName(QStringLiteral("review-summary"));
    auto* layout = new QVBoxLayout(summary_);
    layout->setContentsMargins(0, 0, 0, 0);
    chips_ = new QWidget(summary_);
    new platform::ui::FlowLayout(chips_, 8, 8);
    layout->addWidget(chips_);
    allDetails_ = themedButton({}, ReviewButtonKind::text, summary_);
    allDetails_->setObjectName(QStringLiteral("review-all-details"));
    connect(allDetails_, &QPushButton::clicked, this, [this] { toggleAll(); });
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(allDetails_);
    layout->addLayout(row);
  }
  QStringList texts;
  for (const auto& [category, bytes] : chips) texts.push_back(category + QStringLiteral(" · ") + bytesLabel(bytes));
  if (texts != chipTexts_) {
    // These labels can be deleted on the spot, unlike the blocks in dropBlock(), as no click on
    // them leads here. The search stays at direct children, which is where the chips are created.
    qDeleteAll(chips_->findChildren<QLabel*>(Qt::FindDirectChildrenOnly));
    for (const QString& text : texts) {
      auto* chip = plainLabel(text, theme::kLabelLarge, chips_, false);
      chip->setObjectName(QStringLiteral("review-chip"));
      chip->setStyleSheet(QStringLiteral("background:#F4F7FC;border:1px solid #E1E9F4;border-radius:10px;padding:4px 10px;"));
      chips_->layout()->addWidget(chip);
    }
    chipTexts_ = texts;
  }
  chips_->setVisible(!texts.isEmpty());
  allDetails_->setVisible(remaining_.size() >= 2);
  syncAllDetails();
}

void CleanupReviewDialog::syncAllDetails() {
  // There is no button while the summary is absent, yet toggleDetails() still calls this when a
  // single item is listed.
  if (!allDetails_) return;
  const bool allOpen = openRemaining_ == remaining_.size();
  allDetails_->setText(platform::ui::escapeMnemonics(
      orvane::tr(allOpen ? QStringLiteral("Hide all details") : QStringLiteral("Show all details"))));
}

// Closes everything only if everything is open: with 2 of 3 open the first press opens the third
// and the next closes all three.
void CleanupReviewDialog::toggleAll() {
  if (openRemaining_ == remaining_.size()) {
    open_.clear();
    openRemaining_ = 0;
  } else {
    for (const int item : remaining_) open_.insert(info_[static_cast<std::size_t>(item)].id);
    openRemaining_ = remaining_.size();
  }
  syncAllDetails();
  list_->allItemsChanged();
}

void CleanupReviewDialog::toggleDetails(int item) {
  const QString& id = info_[static_cast<std::size_t>(item)].id;
  // remove() reports whether the id was present, so one lookup both closes an open item and
  // detects a closed one. openRemaining_ moves along with it to keep the button's label right
  // without a recount.
  if (open_.remove(id)) {
    --openRemaining_;
  } else {
    open_.insert(id);
    ++openRemaining_;
  }
  syncAllDetails();
  list_->itemChanged(item);
}

// The callback runs at once, so the caller learns of a removal even if the dialog is then
// dismissed. The id must be in removed_ before rebuild(), which filters by it.
void CleanupReviewDialog::_remove(const Finding& finding) {
  if (onRemove_) onRemove_(finding);
  removed_.insert(finding.id());
  rebuild();
  // With nothing left there is nothing to agree to, so the dialog closes with a no.
  if (remaining_.empty()) finish(false);
}

void CleanupReviewDialog::finish(bool answer) {
  // Stored before done(), which emits the dialog's signals and ends a running exec(), after which
  // the answer may be read.
  answer_ = answer;
  done(answer ? QDialog::Accepted : QDialog::Rejected);
}

void CleanupReviewDialog::reject() {
  // Escape or the window's close: no answer, which the caller reads as no.
  done(QDialog::Rejected);
}

// Sizing comes before the base handler and is repeated on each show, so a parent window resized in
// between is taken into account.
void CleanupReviewDialog::showEvent(QShowEvent* event) {
  fitToWindow();
  QDialog::showEvent(event);
}

// Starts from 600 by 720, keeps 48 below the parent window's size and never goes under 200. A
// window of 500 by 600 gives a limit of 452 by 552; contents that ask for 300 then get a height of
// 420, since 420 is the minimum wherever the limit allows it.
void CleanupReviewDialog::fitToWindow() {
  int width = 600, height = 720;
  if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
    width = std::min(width, window->width() - 48);
    height = std::min(height, window->height() - 48);
  }
  width = std::max(width, 200);
  height = std::max(height, 200);
  setMaximumSize(width, height);
  // Laid out at its width first, so that the list measures what it shows there.
  resize(width, height);
  layout()->setGeometry(rect());
  list_->layOutNow();
  // The size hint cached earlier predates the list's measuring, so it is discarded before
  // sizeHint() is asked below.
  layout()->invalidate();
  resize(width, std::min(height, std::max(sizeHint().height(), 420)));
}

}  // namespace orvane
