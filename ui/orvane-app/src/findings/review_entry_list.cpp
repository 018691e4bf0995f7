/*
 * Shows review rows in a scroll area while keeping entry widgets for little more than the rows in
 * sight. A row is either an item, drawn by an entry widget that is bound to it and later reused
 * for another, or a block widget handed in by the caller. Item heights are guessed from text
 * lengths and replaced by real ones once the row comes into view; the tops summed from them drive
 * the scroll range and the search for visible rows. Scrolling, resizing and changes to the rows or
 * items lead to layoutRows(), which measures, then places. A flag shared by these methods stops
 * scroll bar changes made during layout from starting another one. Tab is handled here too,
 * because the chain Qt keeps between widgets doesn't follow the order of reused entries.
 */
#include "review_entry_list.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr theme::TextStyle kEntrySmall{12, 400, 0, 0, theme::kGrey};
constexpr theme::TextStyle kEntryTitle{13, 600, 0, 0, theme::kInk};
// The list's margins and the space between its rows.
constexpr int kListTop = 8, kListBottom = 8, kListRight = 6, kRowGap = 10;
// Within an entry: between its lines, and between the icon, title and size.
constexpr int kLineGap = 6, kTopGap = 10;
// An icon glyph and a size label beside the title, for the title's estimated width.
constexpr int kIconWidth = 18, kSizeWidth = 64;

// Estimates how many lines wrapped text takes, rounding up and giving at least one, even for empty
// text. For example, 100 characters of 7 pixels in a width of 300 make 700 / 300 = 2.33, so 3
// lines. The width is raised to 1 if it is zero or negative, which keeps the division valid.
int linesOf(int chars, double charWidth, int width) {
  return std::max(1, static_cast<int>(std::ceil(chars * charWidth / std::max(1, width))));
}

}  // namespace

// Returns null when the key is absent, so callers must test the pointer before reading it.
const std::string* textIn(const Map& item, std::string_view key) {
  const Value* value = item.find(key);
  return value ? value->get_string() : nullptr;
}

// One item's entry: a row with its icon, title and size; its location hint,
// or its full path while its details show; its actions; its reason; and the
// divider under it unless it is the last.
class ReviewEntry : public QWidget {
 public:
  // Both icons are held by reference and read at each bind that changes something, so they must
  // outlive the entry's use. The texts are left empty here; bind() fills them in.
  ReviewEntry(const QIcon& expand, const QIcon& collapse, std::function<void(int, ReviewEntryList::Action)> act,
              QWidget* parent)
      : QWidget(parent), expand_(expand), collapse_(collapse) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kLineGap);
    top_ = new QHBoxLayout();
    top_->setSpacing(kTopGap);
    icon_ = new QLabel(this);
    icon_->setTextFormat(Qt::PlainText);
    QFont iconFont(QString::fromLatin1(theme::kIconFontFamily));
    // The glyph's pixel size is the same 18 that estimateAt() takes off the title's width, so the
    // two have to change together.
    iconFont.setPixelSize(kIconWidth);
    icon_->setFont(iconFont);
    icon_->setStyleSheet(QStringLiteral("color:#687280;"));
    title_ = plainLabel({}, kEntryTitle, this);
    title_->setObjectName(QStringLiteral("title"));
    size_ = plainLabel({}, theme::kLabelLarge, this, false);
    size_->setObjectName(QStringLiteral("size"));
    top_->addWidget(icon_);
    top_->addWidget(title_, 1);
    top_->addWidget(size_);
    layout->addLayout(top_);

    line_ = new platform::ui::ElidedLabel({}, 1, this);
    line_->setFont(themeFont(kEntrySmall.size, kEntrySmall.weight));
    line_->setColor(QColor::fromRgba(kEntrySmall.color));
    line_->setObjectName(QStringLiteral("line"));
    layout->addWidget(line_);
    path_ = plainLabel({}, kEntrySmall, this);
    path_->setObjectName(QStringLiteral("path"));
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(path_);

    // Created without a parent because addLayout() below hands it to the entry's main layout,
    // which then owns it.
    actions_ = new platform::ui::FlowLayout(nullptr, 6, 4);
    kind_ = plainLabel({}, kEntrySmall, this, false);
    kind_->setObjectName(QStringLiteral("kind"));
    reveal_ = themedButton(orvane::tr(QStringLiteral("Show in Finder")), ReviewButtonKind::text, this, glyph::kFolderOpen);
    reveal_->setObjectName(QStringLiteral("reveal"));
    details_ = themedButton(orvane::tr(QStringLiteral("Details")), ReviewButtonKind::text, this, glyph::kExpand);
    details_->setObjectName(QStringLiteral("details"));
    remove_ = themedButton(orvane::tr(QStringLiteral("Remove from cleanup")), ReviewButtonKind::text, this, glyph::kRemove);
    remove_->setObjectName(QStringLiteral("remove"));
    actions_->addWidget(kind_);
    actions_->addWidget(reveal_);
    actions_->addWidget(details_);
    actions_->addWidget(remove_);
    layout->addLayout(actions_);
    reason_ = plainLabel({}, theme::kBodyMedium, this);
    reason_->setObjectName(QStringLiteral("reason"));
    layout->addWidget(reason_);
    divider_ = divider(this);
    layout->addWidget(divider_);

    // Entries are bound to other items as the list scrolls: the list walks
    // them with Tab in its rows' order, so Qt's own chain must pass them by.
    for (QWidget* w : std::initializer_list<QWidget*>{path_, reveal_, details_, remove_}) w->setFocusPolicy(Qt::ClickFocus);
    using Action = ReviewEntryList::Action;
    // The three handlers read item_ when the click happens, not when they are connected, so one
    // set of connections serves whatever item the entry is bound to at that moment.
    connect(reveal_, &QPushButton::clicked, this, [this, act] { act(item_, Action::reveal); });
    connect(details_, &QPushButton::clicked, this, [this, act] { act(item_, Action::details); });
    connect(remove_, &QPushButton::clicked, this, [this, act] { act(item_, Action::remove); });
  }

  int item() const { return item_; }

  // Points the entry at an item and brings its texts and visible parts up to date. It returns
  // early if nothing differs, so layout can call it freely. The data is compared by address, not
  // by content: a Map altered in place still counts as the same one. The address is kept until the
  // next bind() or unbind(), so the Map must not move meanwhile.
  void bind(int item, const Map& data, bool expanded, bool last) {
    const bool same = item == item_ && &data == data_;
    if (same && expanded == expanded_ && last == last_) return;
    const Finding finding(data);
    if (!same) {
      // The measuring probe binds with -2 and so gets no object name that could be mistaken for a
      // real row's.
      if (item >= 0) setObjectName(QStringLiteral("review-entry-") + finding.id());
      const char32_t code = iconCodePoint(finding.icon());
      // Converted from UCS-4 because an icon's code point may lie above 0xFFFF, where QString
      // needs two units for it.
      icon_->setText(QString::fromUcs4(&code, 1));
      title_->setText(finding.title());
      size_->setText(finding.bytesKnown() ? bytesLabel(finding.bytes()) : orvane::tr(QStringLiteral("Size unknown")));
      // With no path there is nothing to reveal; actions() then leaves the disabled button out of
      // the Tab order.
      reveal_->setEnabled(!finding.path().isEmpty());
    }
    item_ = item;
    data_ = &data;
    expanded_ = expanded;
    last_ = last;
    // The category and tier words stay as they are inside the composed lines; a line is translated only whole.
    const QString kind = finding.category() + QStringLiteral(" · ") +
                         (finding.tier() == u"recommended" ? QStringLiteral("Recommended") : QStringLiteral("You reviewed this"));
    // Left empty while collapsed, so the single emptiness test further down hides the reason label
    // both for closed entries and for items without a reason.
    const QString reason = expanded ? finding.reason() : QString();
    if (expanded) {
      path_->setText(finding.path());
      path_->setToolTip(finding.path());
      kind_->setText(orvane::tr(kind));
      if (!reason.isEmpty()) reason_->setText(orvane::tr(reason));
    } else {
      line_->setText(orvane::tr(kind + QStringLiteral(" · in ") + _where(finding.path())));
    }
    // The one-line location and the full path with its kind label replace each other: exactly one
    // of the two forms is shown.
    line_->setVisible(!expanded);
    path_->setVisible(expanded);
    kind_->setVisible(expanded);
    reason_->setVisible(!reason.isEmpty());
    divider_->setVisible(!last);
    // A button reads an ampersand in its text as a shortcut marker, and a translation might
    // contain one, hence the escaping.
    details_->setText(platform::ui::escapeMnemonics(
        orvane::tr(expanded ? QStringLiteral("Hide details") : QStringLiteral("Details"))));
    details_->setIcon(expanded ? collapse_ : expand_);
    // Children shown or hidden while the entry is hidden leave the layouts' sizes stale.
    top_->invalidate();
    actions_->invalidate();
    layout()->invalidate();
  }

  // Clearing the data address makes the next bind() refill all the texts, even when the same item
  // comes back. The old expanded_ and last_ values may stay, since they are compared only when
  // item and address match.
  void unbind() {
    item_ = -1;
    data_ = nullptr;
    setObjectName({});
  }

  // What Tab reaches in this entry, in order.
  std::vector<QWidget*> actions() const {
    std::vector<QWidget*> out;
    // The path label can be selected with the keyboard, so it is a stop of its own, but only while
    // the details show it.
    if (expanded_) out.push_back(path_);
    if (reveal_->isEnabled()) out.push_back(reveal_);
    out.push_back(details_);
    out.push_back(remove_);
    return out;
  }

 private:
  const QIcon& expand_;
  const QIcon& collapse_;
  // Zero and up is an index into the list's items, -1 means unbound, and -2 is the list's
  // measuring probe.
  int item_ = -1;
  const Map* data_ = nullptr;
  bool expanded_ = false, last_ = false;
  QHBoxLayout* top_;
  platform::ui::FlowLayout* actions_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* size_;
  platform::ui::ElidedLabel* line_;
  QLabel* path_;
  QLabel* kind_;
  QPushButton* reveal_;
  QPushButton* details_;
  QPushButton* remove_;
  QLabel* reason_;
  QWidget* divider_;
};

// The per-item tables get their size from the item count here and are not resized afterwards, so a
// row's item index must stay below that count. In rowOfItem_, -1 means the item has no row at
// present. The probe item has one-character texts, a short path and no reason, so that its height
// stands for an entry with a single line in each part.
ReviewEntryList::ReviewEntryList(const std::vector<Map>& items, std::function<bool(int)> expanded,
                                 std::function<void(int, Action)> act, QWidget* parent)
    : QAbstractScrollArea(parent),
      items_(items),
      expanded_(std::move(expanded)),
      act_(std::move(act)),
      rowOfItem_(items.size(), -1),
      lengths_(items.size()),
      probeItem_{{"id", ""}, {"title", "X"}, {"category", "X"}, {"tier", "recommended"}, {"path", "/X"}} {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  QPalette white = viewport()->palette();
  white.setColor(QPalette::Base, Qt::white);
  white.setColor(QPalette::Window, Qt::white);
  viewport()->setPalette(white);
  viewport()->setAutoFillBackground(true);
  expandIcon_ = glyphIcon(glyph::kExpand, QColor::fromRgba(theme::kBrandBlue));
  collapseIcon_ = glyphIcon(glyph::kCollapse, QColor::fromRgba(theme::kBrandBlue));
  // Drops clicks from an entry that is bound to no real item, whose index is negative.
  const auto forward = [this](int item, Action action) {
    if (item >= 0 && act_) act_(item, action);
  };
  // The probe stays hidden and is in neither shown_ nor spare_, so it is never placed as a row; it
  // serves only to take heights in estimateAt().
  probe_ = new ReviewEntry(expandIcon_, collapseIcon_, forward, viewport());
  probe_->hide();
}

ReviewEntryList::~ReviewEntryList() = default;

// Can be zero or negative in a very narrow viewport; layoutRows() gives up in that case.
int ReviewEntryList::rowWidth() const { return viewport()->width() - kListRight; }

// Replaces the rows while carrying over three things: the heights already measured, the row at the
// top of the view, and the keyboard focus. All three are read from the old rows before those are
// overwritten, so the order of the steps matters. Indices into the old and new rows mean different
// things; rowOfItem_ is the bridge between them.
void ReviewEntryList::setRows(std::vector<Row> rows) {
  QScrollBar* bar = verticalScrollBar();
  // Where the focus stood, when the rows that held it are going.
  QWidget* focus = window()->focusWidget();
  int heldRow = -1, heldAction = 0;
  if (focus && isAncestorOf(focus)) {
    heldRow = rowOf(focus);
    if (heldRow >= 0) {
      const std::vector<QWidget*> actions = actionsOf(heldRow);
      // If the focused widget isn't among the row's actions, this is the number of actions, one
      // past the last; the clamp near the end brings it back into range.
      heldAction = static_cast<int>(std::find(actions.begin(), actions.end(), focus) - actions.begin());
    }
  }
  // Blocks match by pointer and items by index. A block never equals an item.
  const auto same = [](const Row& a, const Row& b) { return a.block ? a.block == b.block : !b.block && a.item == b.item; };
  const bool heldStays = heldRow >= 0 && std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
    return same(rows_[static_cast<std::size_t>(heldRow)], r);
  });
  // The list takes the focus before the row's widget is hidden; otherwise Qt would pass the focus
  // on to some other widget as the row disappears.
  if (heldRow >= 0 && !heldStays) setFocus(Qt::OtherFocusReason);

  // The row at the top of the view stays where it is.
  const ViewTop top = viewTop();
  const Row anchor = rows_.empty() ? Row{} : rows_[static_cast<std::size_t>(top.row)];
  const int value = bar->value();

  // Rows left unmeasured here keep height 0 until they are estimated, below or in layoutRows().
  std::vector<int> heights(rows.size(), 0);
  std::vector<char> measured(rows.size(), 0);
  const std::size_t oldCount = rows_.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int item = rows[r].item;
    if (rows[r].block || item < 0) continue;
    // This still gives the item's old row, since the map is rebuilt only after the loop. Becoming
    // last drops the divider and changes the height: an item going from row 2 of 5 to row 1 of 2
    // must be measured again.
    const int old = rowOfItem_[static_cast<std::size_t>(item)];
    // A row keeps its height while it stays the last or not the last.
    if (old >= 0 && measured_[static_cast<std::size_t>(old)] &&
        (static_cast<std::size_t>(old) + 1 == oldCount) == (r + 1 == rows.size())) {
      heights[r] = heights_[static_cast<std::size_t>(old)];
      measured[r] = 1;
    }
  }
  std::fill(rowOfItem_.begin(), rowOfItem_.end(), -1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!rows[r].block && rows[r].item >= 0) rowOfItem_[static_cast<std::size_t>(rows[r].item)] = static_cast<int>(r);
  // Blocks no longer listed are the caller's to delete; those listed wait for their turn in sight.
  for (const Row& row : rows_)
    if (row.block && std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.block == row.block; }))
      row.block->hide();
  rows_ = std::move(rows);
  heights_ = std::move(heights);
  measured_ = std::move(measured);
  for (const Row& row : rows_) {
    if (!row.block) continue;
    // The list walks its rows' actions with Tab itself.
    for (QWidget* w : row.block->findChildren<QWidget*>())
      if (w->focusPolicy() & Qt::TabFocus) w->setFocusPolicy(Qt::ClickFocus);
  }
  const int width = rowWidth();
  // width_ is negative until the first layout, and no estimates exist before that. If the width
  // has changed since, layoutRows() guesses all the rows again anyway, so guessing here would be
  // wasted.
  if (width_ >= 0 && width == width_) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (measured_[r]) continue;
      heights_[r] = estimate(static_cast<int>(r));
      measured_[r] = rows_[r].block ? 1 : 0;  // a block is measured, not guessed
    }
  }
  const auto kept = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return same(anchor, r); });
  if (kept != rows_.end()) {
    holdViewTop({static_cast<int>(kept - rows_.begin()), top.offset, top.atEnd});
  } else {
    // Gone: what followed it moves up into its place.
    recomputeTops();
    updateRange();
    // The pixel position stays the same, clamped to the new range.
    setValueQuietly(value);
  }
  layoutRows();
  if (heldRow >= 0 && !heldStays && !rows_.empty()) {
    // The row that took the place of the one that held the focus takes it.
    const int from = std::min(heldRow, static_cast<int>(rows_.size()) - 1);
    for (int r = from; r < static_cast<int>(rows_.size()); ++r) {
      std::vector<QWidget*> actions = actionsOf(r);
      if (actions.empty()) continue;
      scrollToRow(r);
      // Read again because scrolling lays the rows out, which can release entries and bind them to
      // other items; the earlier pointers may no longer belong to this row.
      actions = actionsOf(r);
      actions[static_cast<std::size_t>(std::clamp(heldAction, 0, static_cast<int>(actions.size()) - 1))]->setFocus(
          Qt::OtherFocusReason);
      break;
    }
  }
}

// Indices out of range and items without a row are ignored. The height falls back to a guess, and
// layoutRows() measures it if the row is in sight. The view's top is taken first, so a height
// change above it doesn't shift what the user sees.
void ReviewEntryList::itemChanged(int item) {
  if (item < 0 || static_cast<std::size_t>(item) >= rowOfItem_.size()) return;
  const int row = rowOfItem_[static_cast<std::size_t>(item)];
  if (row < 0) return;
  const ViewTop top = viewTop();
  measured_[static_cast<std::size_t>(row)] = 0;
  if (width_ >= 0) heights_[static_cast<std::size_t>(row)] = estimate(row);
  holdViewTop(top);
  layoutRows();
}

// Blocks are skipped because their heights don't depend on the items; only item rows go back to
// guesses.
void ReviewEntryList::allItemsChanged() {
  const ViewTop top = viewTop();
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].block) continue;
    measured_[r] = 0;
    if (width_ >= 0) heights_[r] = estimate(static_cast<int>(r));
  }
  holdViewTop(top);
  layoutRows();
}

// Gives null for an item without an entry at the moment, which is the usual case for rows out of
// sight. The result is valid only until the next layout, when the entry may be bound to another
// item.
QWidget* ReviewEntryList::entryOf(int item) const {
  for (ReviewEntry* entry : shown_)
    if (entry->item() == item) return entry;
  return nullptr;
}

// Prepares the figures that estimate() combines, for one width. The probe is bound closed and then
// open, both times as not the last, so both base heights include the divider.
void ReviewEntryList::estimateAt(int width) {
  Estimates& e = estimates_;
  probe_->bind(-2, probeItem_, false, false);
  e.collapsed = probe_->heightForWidth(width);
  probe_->bind(-2, probeItem_, true, false);
  e.expanded = probe_->heightForWidth(width);
  probe_->unbind();
  // The gap above the divider plus one pixel for the line, 7 in all; estimate() takes this off for
  // the last row.
  e.divider = kLineGap + 1;
  const QFontMetrics title(themeFont(kEntryTitle.size, kEntryTitle.weight));
  const QFontMetrics small(themeFont(kEntrySmall.size, kEntrySmall.weight));
  const QFontMetrics body(themeFont(theme::kBodyMedium.size, theme::kBodyMedium.weight));
  e.titleStep = title.lineSpacing();
  e.pathStep = small.lineSpacing();
  e.reasonStep = body.lineSpacing();
  // The probe has no reason, so a reason's first line brings its own gap as well as its height.
  e.reason = kLineGap + body.lineSpacing();
  e.titleChar = title.averageCharWidth();
  e.pathChar = small.averageCharWidth();
  e.reasonChar = body.averageCharWidth();
  // What the row leaves for the title: at a width of 400, 400 - 18 - 2 * 10 - 64 = 298 pixels.
  e.titleWidth = std::max(1, width - kIconWidth - 2 * kTopGap - kSizeWidth);
}

// Guesses an item row's height without binding an entry to it, which keeps long lists cheap. It
// relies on width_ and on estimateAt() having run for that width. Blocks are few enough to be
// handled exactly and go straight to measure().
int ReviewEntryList::estimate(int row) {
  const Row& r = rows_[static_cast<std::size_t>(row)];
  if (r.block) return measure(row);
  Lengths& l = lengths_[static_cast<std::size_t>(r.item)];
  // The text lengths are read once per item and kept, so later guesses touch only integers.
  if (!l.known) {
    // Bytes for characters: a guess either way.
    const Map& item = items_[static_cast<std::size_t>(r.item)];
    const auto length = [&](std::string_view key) {
      const std::string* text = textIn(item, key);
      // Capped at 65536 bytes, so that the narrowing to int and the heights computed from it stay
      // in range.
      return text ? static_cast<int>(std::min<std::size_t>(text->size(), 1 << 16)) : 0;
    };
    l = {true, length("title"), length("path"), length("reason")};
  }
  const Estimates& e = estimates_;
  const bool open = expanded_(r.item);
  int height = open ? e.expanded : e.collapsed;
  // The base height already holds one line of the title, so only further lines are added: a title
  // guessed at 3 lines adds 2 steps. The path below works in the same way.
  height += e.titleStep * (linesOf(l.title, e.titleChar, e.titleWidth) - 1);
  if (open) {
    height += e.pathStep * (linesOf(l.path, e.pathChar, width_) - 1);
    if (l.reason > 0) height += e.reason + e.reasonStep * (linesOf(l.reason, e.reasonChar, width_) - 1);
  }
  if (static_cast<std::size_t>(row) + 1 == rows_.size()) height -= e.divider;
  return height;
}

// For an item this binds a real entry, creating one if none is spare, and leaves it in shown_
// until place() keeps or releases it. Blocks that don't wrap by width fall back to their size
// hint.
int ReviewEntryList::measure(int row) {
  const Row& r = rows_[static_cast<std::size_t>(row)];
  if (r.block) return r.block->hasHeightForWidth() ? r.block->heightForWidth(width_) : r.block->sizeHint().height();
  return bindEntry(row)->heightForWidth(width_);
}

// Turns heights into positions, with one value more than there are rows: the last is where a
// further row would start. Heights of 50 and 70 give tops of 8, 68 and 148. Must run after any
// change to heights_ and before the tops are searched.
void ReviewEntryList::recomputeTops() {
  tops_.resize(rows_.size() + 1);
  int top = kListTop;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    tops_[r] = top;
    top += heights_[r] + kRowGap;
  }
  tops_[rows_.size()] = top;
  topsDirty_ = false;
}

int ReviewEntryList::rowTop(int row) const { return tops_[static_cast<std::size_t>(row)]; }

// The value past the last row includes a gap that isn't drawn, so it is swapped for the bottom
// margin: with tops ending in 148, 148 - 10 + 8 = 146.
int ReviewEntryList::contentHeight() const {
  return rows_.empty() ? 0 : tops_[rows_.size()] - kRowGap + kListBottom;
}

void ReviewEntryList::updateRange() {
  QScrollBar* bar = verticalScrollBar();
  const int page = std::max(1, viewport()->height());
  bar->setPageStep(page);
  bar->setSingleStep(24);
  // The largest value puts the content's end at the viewport's bottom; content that fits gives the
  // range 0 to 0.
  bar->setRange(0, std::max(0, contentHeight() - page));
}

// Finds the first and last rows that meet a vertical span by binary search over the tops. The gap
// under a row counts as part of that row, and the top margin as part of row 0. With tops 8 and 68,
// the span 0 to 60 gives {0, 0} and 70 to 200 gives {1, 1}. An empty list gives {0, -1}, so loops
// from first to last don't run.
std::pair<int, int> ReviewEntryList::rowsBetween(int top, int bottom) const {
  if (rows_.empty()) return {0, -1};
  const auto begin = tops_.begin(), end = tops_.begin() + static_cast<std::ptrdiff_t>(rows_.size());
  const int first = std::max(0, static_cast<int>(std::upper_bound(begin, end, top) - begin) - 1);
  const int last = static_cast<int>(std::lower_bound(begin, end, bottom) - begin) - 1;
  return {first, std::max(first, last)};
}

// A changed value makes Qt call scrollContentsBy() at once; with laying_ set, the layoutRows() in
// it returns immediately. Without this, moving the bar during a layout would start a nested one.
void ReviewEntryList::setValueQuietly(int value) {
  QScrollBar* bar = verticalScrollBar();
  const QScopedValueRollback guard(laying_, true);
  bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}

// Records the view's position as a row and an offset into it, which survives height changes where
// a pixel value wouldn't. At value 0 the offset is -8, as row 0 starts below the top margin. Being
// at the end is noted separately, and never for a list at value 0.
ReviewEntryList::ViewTop ReviewEntryList::viewTop() {
  if (topsDirty_) recomputeTops();
  const int value = verticalScrollBar()->value();
  const int row = rowsBetween(value, value).first;
  return {row, rows_.empty() ? 0 : value - tops_[static_cast<std::size_t>(row)],
          value > 0 && value >= verticalScrollBar()->maximum()};
}

// Restores a position from viewTop() after heights have changed. Tops come first, then the range,
// since the value is clamped to it. If the row's top moved from 300 to 340 and the offset was 12,
// the value becomes 352. A view that was at the end stays at the end, however much the content
// grew.
void ReviewEntryList::holdViewTop(const ViewTop& top) {
  recomputeTops();
  updateRange();
  QScrollBar* bar = verticalScrollBar();
  setValueQuietly(top.atEnd || top.row >= static_cast<int>(rows_.size())
                      ? bar->maximum()
                      : tops_[static_cast<std::size_t>(top.row)] + top.offset);
}

// Brings heights, scroll range and widgets into agreement with the current rows, width and scroll
// value. It does nothing while another layout runs or the list is hidden, so callers needn't
// check.
void ReviewEntryList::layoutRows() {
  // Laid out once it shows, at the width it shows at.
  if (laying_ || !isVisible()) return;
  const int width = rowWidth();
  if (width <= 0) return;
  if (width != width_) {
    // Another width: every row is guessed anew and measured as it comes into sight.
    const ViewTop top = viewTop();
    // Set before the estimates, because estimate() and measure() read it, and after the view's top
    // was taken from the old heights.
    width_ = width;
    estimateAt(width);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      measured_[r] = rows_[r].block ? 1 : 0;
      heights_[r] = estimate(static_cast<int>(r));
    }
    holdViewTop(top);
  }
  // Held to the end of the method: the range and value changes below would otherwise call back
  // into it.
  const QScopedValueRollback guard(laying_, true);
  QScrollBar* bar = verticalScrollBar();
  if (topsDirty_) recomputeTops();
  updateRange();
  // Rows measured in sight may push others into it or out of it: a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    const int value = bar->value();
    const auto [first, last] = rowsBetween(value, value + viewport()->height());
    const ViewTop top = viewTop();
    bool changed = false;
    for (int r = first; r <= last; ++r) {
      if (measured_[static_cast<std::size_t>(r)]) continue;
      // Marked first and measured once, so a later round skips it and the loop can end early when
      // no new row has come into sight with a different height.
      measured_[static_cast<std::size_t>(r)] = 1;
      const int height = measure(r);
      if (height != heights_[static_cast<std::size_t>(r)]) {
        heights_[static_cast<std::size_t>(r)] = height;
        changed = true;
      }
    }
    if (!changed) break;
    // Keeps the top row still while rows below move: one guessed at 60 and measured at 100 pushes
    // those after it down by 40, perhaps out of sight.
    holdViewTop(top);
  }
  const int value = bar->value();
  // Looked up again, since the last round may have changed the tops or the value.
  const auto [first, last] = rowsBetween(value, value + viewport()->height());
  place(first, last);
}

// Gives the rows from first to last their widgets and positions, and puts away the rest. Entries
// are released before new ones are bound, so that those just freed are reused in the same pass.
void ReviewEntryList::place(int first, int last) {
  const int value = verticalScrollBar()->value();
  QWidget* focus = window()->focusWidget();
  ReviewEntry* holder = entryHolding(focus);
  for (auto it = shown_.begin(); it != shown_.end();) {
    ReviewEntry* entry = *it;
    const int row = entry->item() >= 0 ? rowOfItem_[static_cast<std::size_t>(entry->item())] : -1;
    // The entry holding the focus is kept even out of sight, as hiding it would make Qt move the
    // focus elsewhere.
    if (row >= 0 && (entry == holder || (row >= first && row <= last))) {
      ++it;
      continue;
    }
    it = shown_.erase(it);
    release(entry);
  }
  // Content positions become viewport positions by taking off the scroll value: a top of 500 at
  // value 450 lands at 50, and rows above the view get negative ones.
  const auto at = [&](int row) {
    return QRect(0, tops_[static_cast<std::size_t>(row)] - value, width_, heights_[static_cast<std::size_t>(row)]);
  };
  for (int r = first; r <= last && r < static_cast<int>(rows_.size()); ++r) {
    QWidget* widget = rows_[static_cast<std::size_t>(r)].block ? rows_[static_cast<std::size_t>(r)].block : bindEntry(r);
    widget->setGeometry(at(r));
    widget->show();
    // A rebound entry of the same size gets no resize: its children are placed now, not at the next event.
    if (widget->layout()) widget->layout()->activate();
  }
  // Out of sight: the entry that holds the focus stays where its row is; blocks hide.
  if (holder) {
    const int row = rowOfItem_[static_cast<std::size_t>(holder->item())];
    if (row < first || row > last) holder->setGeometry(at(row));
  }
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    QWidget* block = rows_[static_cast<std::size_t>(r)].block;
    if (!block || (r >= first && r <= last)) continue;
    // A block with the focus inside is moved out of view with its row instead of hidden, for the
    // same reason as an entry.
    if (focus && (block == focus || block->isAncestorOf(focus))) block->setGeometry(at(r));
    else block->hide();
  }
}

// Finds the item's entry, or takes a spare one, or creates one as a last resort, so the pool grows
// only when more entries are needed at once than exist. An item has at most one entry, which is
// why those shown are searched first. The row must be an item row, not a block.
ReviewEntry* ReviewEntryList::bindEntry(int row) {
  const int item = rows_[static_cast<std::size_t>(row)].item;
  const bool open = expanded_(item);
  const bool last = static_cast<std::size_t>(row) + 1 == rows_.size();
  ReviewEntry* entry = nullptr;
  for (ReviewEntry* shown : shown_)
    if (shown->item() == item) entry = shown;
  if (!entry) {
    if (spare_.empty()) {
      entry = new ReviewEntry(expandIcon_, collapseIcon_,
                              [this](int i, Action action) {
                                if (i >= 0 && act_) act_(i, action);
                              },
                              viewport());
    } else {
      entry = spare_.back();
      spare_.pop_back();
    }
    shown_.push_back(entry);
  }
  entry->bind(item, items_[static_cast<std::size_t>(item)], open, last);
  return entry;
}

// The caller must already have taken the entry out of shown_; otherwise it would be in both lists
// and could be bound to two items.
void ReviewEntryList::release(ReviewEntry* entry) {
  entry->hide();
  entry->unbind();
  spare_.push_back(entry);
}

// Climbs from the widget through its parents and stops at the viewport. Null, the list itself and
// widgets inside blocks all give null.
ReviewEntry* ReviewEntryList::entryHolding(const QWidget* widget) const {
  for (const QWidget* w = widget; w && w != viewport(); w = w->parentWidget())
    for (ReviewEntry* entry : shown_)
      if (entry == w) return entry;
  return nullptr;
}

// Gives -1 for a widget in no row, such as the list itself or its scroll bar.
int ReviewEntryList::rowOf(const QWidget* widget) const {
  if (ReviewEntry* entry = entryHolding(widget); entry && entry->item() >= 0)
    return rowOfItem_[static_cast<std::size_t>(entry->item())];
  for (std::size_t r = 0; r < rows_.size(); ++r)
    if (QWidget* block = rows_[r].block; block && (block == widget || block->isAncestorOf(widget))) return static_cast<int>(r);
  return -1;
}

std::vector<QWidget*> ReviewEntryList::actionsOf(int row) {
  if (QWidget* block = rows_[static_cast<std::size_t>(row)].block) {
    std::vector<QWidget*> out;
    for (QWidget* w : block->findChildren<QWidget*>())
      if (w->focusPolicy() != Qt::NoFocus && w->isEnabled() && !w->isHidden()) out.push_back(w);
    return out;
  }
  // May bind an entry for a row out of sight; the next place() releases it unless it has gained
  // the focus.
  return bindEntry(row)->actions();
}

// Scrolls as little as needed to show the row, and not at all if it is fully visible. With a page
// of 400, a row from 1000 to 1100 gives the value 700; one from 1000 to 1600 is taller than the
// page, so its top wins over its bottom and the value is 1000.
void ReviewEntryList::scrollToRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  QScrollBar* bar = verticalScrollBar();
  // Twice: the row is measured once it is in sight, and may then be taller than guessed.
  for (int round = 0; round < 2; ++round) {
    if (topsDirty_) recomputeTops();
    const int top = tops_[static_cast<std::size_t>(row)];
    const int bottom = top + heights_[static_cast<std::size_t>(row)];
    const int page = viewport()->height();
    if (top < bar->value()) bar->setValue(top);
    else if (bottom > bar->value() + page) bar->setValue(std::min(top, bottom - page));
    // Called even if the bar didn't move, since an unchanged value makes no scroll call.
    layoutRows();
  }
}

bool ReviewEntryList::focusRow(int row, bool first, Qt::FocusReason reason) {
  // A block without actions is passed over before scrolling, so that Tab doesn't make the view
  // jump to a row it can't stop at.
  if (rows_[static_cast<std::size_t>(row)].block && actionsOf(row).empty()) return false;
  scrollToRow(row);
  // Read only after the scroll, which may have bound entries anew.
  const std::vector<QWidget*> actions = actionsOf(row);
  if (actions.empty()) return false;
  (first ? actions.front() : actions.back())->setFocus(reason);
  return true;
}

// Moves the focus out of the list by walking the window's chain, skipping the list's own children,
// whose order there means nothing. If the walk comes round without a match, Qt's default handling
// decides.
bool ReviewEntryList::leave(bool next) {
  // The first widget after the list in the window's chain that Tab may reach.
  for (QWidget* w = next ? nextInFocusChain() : previousInFocusChain(); w && w != this;
       w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
    if (isAncestorOf(w) || w->window() != window() || w->isWindow()) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window()) && w->isEnabled()) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return QAbstractScrollArea::focusNextPrevChild(next);
}

// Steps through the rows' actions in row order. Forward goes from the list itself to the first row
// in sight with an action, on through the rows, and out after the last. Backward goes the other
// way, but stops at the list itself before leaving.
bool ReviewEntryList::focusNextPrevChild(bool next) {
  QWidget* focus = window()->focusWidget();
  if (!focus || (focus != this && !isAncestorOf(focus))) return QAbstractScrollArea::focusNextPrevChild(next);
  const int count = static_cast<int>(rows_.size());
  const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
  if (focus == this) {
    if (!next) return leave(false);
    // Into the first row in sight that has an action.
    const int value = verticalScrollBar()->value();
    for (int r = rowsBetween(value, value).first; r < count; ++r)
      if (focusRow(r, true, reason)) return true;
    return leave(true);
  }
  const int row = rowOf(focus);
  // The focus is inside the list but in no row, for example on the scroll bar.
  if (row < 0) return leave(next);
  const std::vector<QWidget*> actions = actionsOf(row);
  const auto at = std::find(actions.begin(), actions.end(), focus);
  if (next && at != actions.end() && at + 1 != actions.end()) {
    // The row may have been scrolled away while it held the focus. The action pointers stay good
    // through this scroll because place() keeps the entry that has the focus.
    scrollToRow(row);
    (*(at + 1))->setFocus(reason);
    return true;
  }
  if (!next && at != actions.end() && at != actions.begin()) {
    scrollToRow(row);
    (*(at - 1))->setFocus(reason);
    return true;
  }
  // Going back enters the previous row at its last action, going forward at its first; rows that
  // can't take the focus are skipped.
  for (int r = next ? row + 1 : row - 1; r >= 0 && r < count; r += next ? 1 : -1)
    if (focusRow(r, next, reason)) return true;
  if (next) return leave(true);
  setFocus(reason);
  return true;
}

void ReviewEntryList::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  if (event->key() == Qt::Key_Home) {
    bar->setValue(0);
    return;
  }
  if (event->key() == Qt::Key_End) {
    // The end's rows are measured as they come into sight; the end is sought until it holds.
    for (int round = 0; round < 4 && bar->value() != bar->maximum(); ++round) bar->setValue(bar->maximum());
    // Does nothing if the rounds already reached the end; otherwise it makes one more attempt,
    // which bounds the work.
    bar->setValue(bar->maximum());
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

bool ReviewEntryList::viewportEvent(QEvent* event) {
  // The base class handles the resize first, so that the layout works with its results.
  const bool handled = QAbstractScrollArea::viewportEvent(event);
  if (event->type() == QEvent::Resize) layoutRows();
  return handled;
}

// The distances are ignored and the base isn't called: rows are placed from their tops and the
// bar's value, not shifted by an amount.
void ReviewEntryList::scrollContentsBy(int, int) { layoutRows(); }

QSize ReviewEntryList::sizeHint() const {
  // As a scroll area's: the content, within 36 by 24 lines of text.
  const int line = fontMetrics().height();
  // With text 16 pixels high this asks for a width of 576 and a height of at most 384; a shorter
  // list asks for just its content.
  return {36 * line, std::min(contentHeight(), 24 * line)};
}

}  // namespace orvane
