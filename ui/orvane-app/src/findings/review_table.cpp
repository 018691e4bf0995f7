/*
 * Shows the findings as a painted, scrolling table with tick boxes, and an information panel under
 * each opened row. ReviewTable::sync takes the whole state, updates the model, the tick counts and
 * the open panels, and switches between the table card and the empty message. ReviewModel maps
 * view rows to findings and detail rows, while ReviewDelegate paints the item rows and turns
 * clicks and keys into calls back to the table. Header, painting and hit testing share
 * reviewColumns, so they agree on where a column lies. Ticks are not kept by the view: a click
 * goes out through the actions, and the new selection comes in with a later sync. After a model
 * reset the panels are gone from the view, so placeDetails must follow.
 */
#include "orvane_app/findings/review_table.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/services.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr QRgb kRule = 0xFFE6EDF5;

// Rounds to the nearest pixel, halves away from zero: 82 at scale 1.25 is 102.5 and gives 103.
int scaled(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

// The details panels under the list. findChildren cannot tell them apart
// from its other widgets: the class has no meta-object of its own.
std::vector<FindingInformation*> detailPanels(QWidget* list) {
  std::vector<FindingInformation*> panels;
  for (QWidget* widget : list->findChildren<QWidget*>())
    if (auto* panel = dynamic_cast<FindingInformation*>(widget)) panels.push_back(panel);
  return panels;
}

// The Location column: the finding's own line, else the folder that holds it,
// the home folder written "~".
QString locationOf(const Finding& finding) {
  if (!finding.subtitle().isEmpty()) return orvane::tr(finding.subtitle());
  const QString path = finding.path();
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return {};
  const QString folder = slash == 0 ? QStringLiteral("/") : path.left(slash);
  const std::optional<std::string> found = platform::ui::StandardPaths::home();
  const QString home = found ? QString::fromStdString(*found) : QString();
  // A home of "/" is left out, or the root folder itself would be written "~".
  if (home.isEmpty() || home == u"/") return folder;
  if (folder == home) return QStringLiteral("~");
  // The slash keeps a sibling with a longer name apart: with home "/Users/sam", the folder
  // "/Users/samples" is not shortened, while "/Users/sam/Music" becomes "~/Music".
  if (folder.startsWith(home + u'/')) return u'~' + folder.mid(home.size());
  return folder;
}

// At most two lines at `width`, the second cut with an ellipsis. A word
// longer than a line (file names often are) breaks where it must rather
// than running into the next column.
QString twoLines(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance(text) <= width) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  // Only the first line is laid out here, to learn where it ends. Everything after that point
  // becomes the second line, which elidedText cuts to the same width.
  QTextLine first = layout.createLine();
  first.setLineWidth(width);
  layout.endLayout();
  const int end = first.textStart() + first.textLength();
  const QString rest = text.mid(end).trimmed();
  const QString head = text.left(end).trimmed();
  if (rest.isEmpty()) return head;
  return head + u'\n' + metrics.elidedText(rest, Qt::ElideRight, width);
}

QFont iconFont(int size) {
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  font.setPixelSize(size);
  return font;
}

// Draws the box through the list's style without a real widget per row, so a long list needs no
// check box widgets.
void drawCheckbox(QPainter& painter, const QRect& rect, bool checked, bool enabled, const QWidget* widget) {
  QStyleOptionButton option;
  option.rect = rect;
  option.state = (checked ? QStyle::State_On : QStyle::State_Off) | (enabled ? QStyle::State_Enabled : QStyle::State_None);
  widget->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, widget);
}

// The column titles above the rows, at the rows' own column positions.
class ReviewHeader : public QWidget {
 public:
  explicit ReviewHeader(ReviewTable* table, QWidget* parent) : QWidget(parent), table_(table) {}
  // place() uses this without a check, so it must be set before the header gets its first resize
  // event.
  QCheckBox* box = nullptr;

  void place() {
    const ReviewColumns columns = reviewColumns(rect(), table_->layout(), table_->textScale());
    box->setGeometry(columns.check.adjusted(-2, -2, 2, 2));
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QColor::fromRgba(theme::kGrey));
    painter.setFont(themeFont(12 * table_->textScale(), 600));
    const ReviewColumns c = reviewColumns(rect(), table_->layout(), table_->textScale());
    const auto title = [&](const QRect& cell, const char* text, Qt::Alignment align) {
      // Columns the current layout does not have are left as null rectangles, so their titles are
      // skipped.
      if (cell.isValid()) painter.drawText(cell, align | Qt::AlignVCenter, orvane::tr(QString::fromLatin1(text)));
    };
    title(c.item, "Item", Qt::AlignLeft);
    title(c.location, "Location", Qt::AlignLeft);
    title(c.size, "Size", Qt::AlignRight);
    title(c.status, "Status", Qt::AlignLeft);
  }

 private:
  ReviewTable* table_;
};

}  // namespace

// Wide needs both room and moderate text: 800 pixels at scale 1 is wide, but at scale 1.5 the 14
// pixel text becomes 21 and the layout falls back to medium.
ReviewLayout reviewLayoutFor(int width, double textScale) {
  if (width >= 750 && 14 * textScale <= 20) return ReviewLayout::wide;
  if (width < 520) return ReviewLayout::narrow;
  return ReviewLayout::medium;
}

// Half the window within limits: 500 gives 300, 900 gives 450 and 1300 gives 560.
int reviewTableHeight(int windowHeight) { return std::clamp(windowHeight / 2, 300, 560); }

// Takes fixed columns from both edges inward and leaves the rest to the texts. A wide row 800
// pixels across at scale 1 has its check box at 16, category icon at 48, arrow at 764, status at
// 652 and size at 558. That leaves 78 to 545, or 468 pixels: 228 for the item, a gap of 12, and
// 228 for the location.
ReviewColumns reviewColumns(const QRect& row, ReviewLayout layout, double scale) {
  ReviewColumns c;
  const int top = row.top() + 8, height = std::max(0, row.height() - 16);
  const int middle = row.top() + row.height() / 2;
  int x = row.left() + 16;
  // QRect::right() is the last pixel inside the rectangle, hence the -23 for a width of 24 and the
  // +1 where a width is taken off.
  int right = row.right() - 12;
  c.check = QRect(x, middle - 9, 18, 18);
  x += 20 + 12;
  if (layout != ReviewLayout::narrow) {
    c.categoryIcon = QRect(x, middle - 10, 20, 20);
    x += 20 + 10;
  }
  c.arrow = QRect(right - 23, middle - 12, 24, 24);
  right -= 24 + 8;
  if (layout == ReviewLayout::wide) {
    c.status = QRect(right - 103, top, 104, height);
    right -= 104 + 12;
  }
  // The size is drawn in the scaled text, so its column grows with it.
  const int sizeWidth = scaled(layout == ReviewLayout::narrow ? 66 : 82, scale);
  c.size = QRect(right - sizeWidth + 1, top, sizeWidth, height);
  right -= sizeWidth + 12;
  // Clamped because a very small row can have its fixed columns meet or cross.
  const int free = std::max(0, right - x + 1);
  if (layout == ReviewLayout::wide) {
    const int half = (free - 12) / 2;
    c.item = QRect(x, top, half, height);
    // The location takes what the halving leaves over, so an odd pixel is not lost.
    c.location = QRect(x + half + 12, top, free - half - 12, height);
  } else {
    c.item = QRect(x, top, free, height);
  }
  return c;
}

// With no panel open entries_ is empty and view rows are the findings themselves. Otherwise
// entries_ lists the view rows, and a row number must go through findingIndex before it can index
// rows_.
int ReviewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.empty() ? rows_.size() : entries_.size());
}

QVariant ReviewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const bool detail = isDetail(index.row());
  const std::size_t at = findingIndex(index.row());
  switch (role) {
    // The prefixes keep an item and its own detail row apart, since both carry the same finding's
    // id.
    case KeyRole: return (detail ? QStringLiteral("review-detail-") : QStringLiteral("review-item-")) + rows_[at].id();
    case DetailRole: return detail;
    case SelectableRole: return !detail && selectable_[at] != 0;
    case Qt::DisplayRole: return detail ? QVariant() : QVariant(findingTitle(rows_[at]));
    default: return {};
  }
}

// Returns true when the model was reset, which drops the panels set on its rows, so the caller
// must place them again. Without detail rows before or after, the change is sent as row ranges;
// with them, it is either an update in place or a reset.
bool ReviewModel::setRows(std::vector<Finding> rows, std::vector<char> selectable, const QSet<QString>& expanded) {
  // Flags that do not match the rows in number are dropped and asked of the findings instead.
  if (selectable.size() != rows.size()) {
    selectable.clear();
    selectable.reserve(rows.size());
    for (const Finding& finding : rows) selectable.push_back(finding.selectable() ? 1 : 0);
  }
  std::vector<Entry> entries;
  if (!expanded.isEmpty()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // With three findings and the second one opened, the entries are 0, 1, 1 as detail, 2.
      entries.push_back({static_cast<int>(i), false});
      if (expanded.contains(rows[i].id())) entries.push_back({static_cast<int>(i), true});
    }
    // Equal sizes mean that no opened id is among the rows, so the plain one-to-one form is used
    // again.
    if (entries.size() == rows.size()) entries.clear();
  }
  // Looks at the old and the new state, so opening the first panel and closing the last one both
  // go through a reset.
  const bool details = !entries.empty() || !entries_.empty();
  const auto sameMaps = [&] {
    return std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                      [](const Finding& a, const Finding& b) { return &a.data() == &b.data(); });
  };
  // The findings and the number of view rows are unchanged, so the data is swapped without a reset
  // and the panels stay where they are. Both entry lists are non-empty here, so the last index is
  // valid.
  if (details && entries.size() == entries_.size() && sameMaps()) {
    rows_ = std::move(rows);
    selectable_ = std::move(selectable);
    emit dataChanged(index(0), index(rowCount() - 1));
    return false;
  }
  if (details) {
    beginResetModel();
    rows_ = std::move(rows);
    selectable_ = std::move(selectable);
    entries_ = std::move(entries);
    endResetModel();
    return true;
  }
  // Rows gone and rows come as one removed and one inserted range, so the
  // view keeps its place and lays out only what it must. The same finding
  // keeps its map, so maps tell rows apart.
  const auto same = [&](std::size_t a, std::size_t b) { return &rows[a].data() == &rows_[b].data(); };
  // The tail may only use what the head left over, or a repeated finding could be counted in both.
  // From A B C D to A X D the head is 1 and the tail is 1: rows 1 to 2 are removed, then row 1 is
  // inserted.
  const std::size_t shorter = std::min(rows.size(), rows_.size());
  std::size_t head = 0;
  while (head < shorter && same(head, head)) ++head;
  std::size_t tail = 0;
  while (tail < shorter - head && same(rows.size() - 1 - tail, rows_.size() - 1 - tail)) ++tail;
  const auto at = static_cast<std::ptrdiff_t>(head);
  if (const std::size_t end = rows_.size() - tail; end > head) {
    beginRemoveRows({}, static_cast<int>(head), static_cast<int>(end - 1));
    const auto to = static_cast<std::ptrdiff_t>(end);
    // Erased even though rows_ is replaced soon after, because the view may read the row count as
    // soon as endRemoveRows runs, and it must match the announced range.
    rows_.erase(rows_.begin() + at, rows_.begin() + to);
    selectable_.erase(selectable_.begin() + at, selectable_.begin() + to);
    endRemoveRows();
  }
  // Worked out before the move below, which empties `rows`.
  const bool inserted = rows.size() - tail > head;
  if (inserted) beginInsertRows({}, static_cast<int>(head), static_cast<int>(rows.size() - tail - 1));
  rows_ = std::move(rows);
  selectable_ = std::move(selectable);
  if (inserted) endInsertRows();
  // Rows kept may show a finding read anew.
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
  return false;
}

// A run's position counts in the rows as they were before any insertion, so runs must come in
// ascending order and are shifted by what earlier ones added: with 3 rows put in at 2, a run at 5
// goes in at 8. entries_ is not updated, so sync comes here only when no details are shown.
void ReviewModel::insertRuns(std::vector<Run> runs) {
  int added = 0;
  for (Run& run : runs) {
    if (run.rows.empty()) continue;
    const int first = run.at + added;
    const int count = static_cast<int>(run.rows.size());
    const auto at = static_cast<std::ptrdiff_t>(first);
    beginInsertRows({}, first, first + count - 1);
    rows_.insert(rows_.begin() + at, run.rows.begin(), run.rows.end());
    selectable_.insert(selectable_.begin() + at, run.selectable.begin(), run.selectable.end());
    endInsertRows();
    added += count;
  }
}

// Searches from the top, so its cost grows with the list. A finding that is not shown, or a detail
// row asked for while its panel is closed, gives -1.
int ReviewModel::rowOf(const QString& id, bool detail) const {
  for (int row = 0; row < rowCount(); ++row) {
    if (isDetail(row) == detail && rows_[findingIndex(row)].id() == id) return row;
  }
  return -1;
}

ReviewDelegate::ReviewDelegate(ReviewTable* table) : QStyledItemDelegate(table), table_(table) {}

QSize ReviewDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.data(ReviewModel::DetailRole).toBool()) {
    // Before placeDetails has set the panel its row has height 0; the layout at the end of
    // placeDetails asks again. sizeHint is the floor because heightForWidth is -1 for a widget
    // without such a height.
    const QWidget* panel = table_->list()->indexWidget(index);
    const int width = std::max(200, table_->list()->viewport()->width());
    return {width, panel ? std::max(panel->heightForWidth(width), panel->sizeHint().height()) : 0};
  }
  (void)option;
  const double scale = table_->textScale();
  // Other layouts put the location and status under the title, so their rows are taller; both
  // heights grow with the text.
  return {0, scaled(table_->layout() == ReviewLayout::wide ? 58 : 76, scale)};
}

void ReviewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The panel set on this row covers it and fills its own background.
  if (index.data(ReviewModel::DetailRole).toBool()) return;
  const Finding& finding = table_->model()->findingAt(index.row());
  const ReviewLayout layout = table_->layout();
  const double scale = table_->textScale();
  const QRect row = option.rect;
  const ReviewColumns c = reviewColumns(row, layout, scale);
  // This refers into the table's text cache, so it must not be kept beyond this paint: a later
  // rowTexts call or a sync may empty the cache.
  const ReviewTable::RowTexts& texts = table_->rowTexts(finding, row.width());
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillRect(row, Qt::white);
  painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), QColor::fromRgba(kRule));

  const QString& id = texts.id;
  // A finding that cannot be ticked shows its own icon where the box would be.
  if (texts.selectable) {
    drawCheckbox(*painter, c.check, table_->isSelected(id), !table_->busy(), table_->list());
  } else {
    painter->setPen(QColor::fromRgba(theme::kGrey));
    painter->setFont(iconFont(20));
    painter->drawText(c.check.adjusted(-1, -1, 1, 1), Qt::AlignCenter, QString::fromUcs4(&texts.icon, 1));
  }
  if (c.categoryIcon.isValid()) {
    painter->setPen(table_->colorOf(finding.category()));
    painter->setFont(iconFont(20));
    painter->drawText(c.categoryIcon, Qt::AlignCenter, QString::fromUcs4(&texts.categoryIcon, 1));
  }

  const QFont titleFont = themeFont(13 * scale, 600);
  const QFont smallFont = themeFont(12 * scale, 400);
  painter->setPen(QColor::fromRgba(theme::kInk));
  painter->setFont(titleFont);
  if (layout == ReviewLayout::wide) {
    painter->drawText(c.item, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, texts.title);
    painter->setFont(smallFont);
    painter->setPen(QColor::fromRgba(theme::kGrey));
    painter->drawText(c.location, Qt::AlignLeft | Qt::AlignVCenter, texts.location);
    // The status as a tag: tinted chip, label in the badge colour.
    const QFont tagFont = themeFont(9 * scale, 600, 0.3);
    const int tagHeight = QFontMetrics(tagFont).height() + 12;
    // The width was measured in rowTexts with the same tag font and includes 9 pixels on either
    // side; the two must change together.
    const QRect tag(c.status.left(), c.status.center().y() - tagHeight / 2, texts.tagWidth, tagHeight);
    QColor tint = QColor::fromRgba(texts.color);
    tint.setAlphaF(0.08f);
    painter->setPen(Qt::NoPen);
    painter->setBrush(tint);
    painter->drawRoundedRect(tag, 8, 8);
    painter->setPen(QColor::fromRgba(texts.color));
    painter->setFont(tagFont);
    painter->drawText(tag, Qt::AlignCenter, texts.tag);
  } else {
    const int lineHeight = QFontMetrics(titleFont).height();
    const int smallHeight = QFontMetrics(smallFont).height();
    // Title, optional location and status are centred as one block, so a short title without a
    // location does not stick to the top of the row.
    const int block = texts.titleHeight + smallHeight * (texts.location.isEmpty() ? 1 : 2);
    int y = c.item.center().y() - block / 2;
    painter->drawText(QRect(c.item.left(), y, c.item.width(), lineHeight * 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                      texts.title);
    y += texts.titleHeight;
    painter->setFont(smallFont);
    // The Location column's line, under the title where there is no column.
    if (!texts.location.isEmpty()) {
      painter->setPen(QColor::fromRgba(theme::kGrey));
      painter->drawText(QRect(c.item.left(), y, c.item.width(), smallHeight), Qt::AlignLeft, texts.location);
      y += smallHeight;
    }
    painter->setPen(QColor::fromRgba(texts.color));
    painter->drawText(QRect(c.item.left(), y, c.item.width(), smallHeight), Qt::AlignLeft, texts.status);
  }
  painter->setFont(titleFont);
  painter->setPen(QColor::fromRgba(theme::kInk));
  painter->drawText(c.size, Qt::AlignRight | Qt::AlignVCenter, texts.size);
  painter->setPen(QColor::fromRgba(theme::kGrey));
  painter->setFont(iconFont(22));
  painter->drawText(c.arrow, Qt::AlignCenter, QString::fromUcs4(table_->isExpanded(id) ? U"\ue5ce" : U"\ue5cf", 1));
  painter->restore();
}

// Handles input for item rows and returns true for what it has used. The hit test rebuilds the
// columns from the row's rectangle, as paint does, so the box reacts where it is drawn.
bool ReviewDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  if (index.data(ReviewModel::DetailRole).toBool()) return false;
  const Finding& finding = table_->model()->findingAt(index.row());
  // Only reports the wish to change; the tick itself changes when sync brings a new selection.
  const auto toggle = [&] {
    if (finding.selectable() && !table_->busy() && table_->actions().toggle) table_->actions().toggle(finding);
  };
  // Presses are taken but do nothing, since the action comes with the release of the left button.
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) return true;
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const ReviewColumns c = reviewColumns(option.rect, table_->layout(), table_->textScale());
    // Six pixels more on each side make the 18 pixel box a 30 pixel target. A click there on a row
    // that cannot be ticked does nothing rather than opening its details.
    if (c.check.adjusted(-6, -6, 6, 6).contains(mouse->position().toPoint())) {
      toggle();
    } else {
      table_->toggleExpanded(finding.id());
    }
    return true;
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Space) {
      toggle();
      return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      table_->toggleExpanded(finding.id());
      return true;
    }
  }
  return false;
}

// Builds both pages of the stack, the table card and the empty message; rows and texts arrive with
// sync.
ReviewTable::ReviewTable(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("review-table"));
  model_ = new ReviewModel();
  model_->setParent(this);
  delegate_ = new ReviewDelegate(this);
  stack_ = new QStackedLayout(this);

  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("review-table-card"));
  card_->setStyleSheet(QStringLiteral("#review-table-card{background:white;border:1px solid #E1E9F4;border-radius:20px;}"));
  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(1, 6, 1, 12);
  cardLayout->setSpacing(0);
  auto* header = new ReviewHeader(this, card_);
  header_ = header;
  header_->setFixedHeight(40);
  selectAll_ = new QCheckBox(header_);
  selectAll_->setObjectName(QStringLiteral("review-select-all"));
  selectAll_->setAccessibleName(QStringLiteral("Select all"));
  header->box = selectAll_;
  // Uses clicked rather than toggled, because sync calls setChecked and that must not count as a
  // user's choice.
  connect(selectAll_, &QCheckBox::clicked, this, [this] { onSelectAll(); });
  cardLayout->addWidget(header_);
  cardLayout->addWidget(divider(card_));
  list_ = new QListView(card_);
  list_->setObjectName(QStringLiteral("review-items-list"));
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  list_->setFrameShape(QFrame::NoFrame);
  // Ticks live in selected_, so the view's own selection is switched off.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // An open panel can be much taller than a row, and scrolling by whole items would jump over it.
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setMouseTracking(false);
  // Rows are laid out in batches so a long list never holds up a frame.
  list_->setLayoutMode(QListView::Batched);
  list_->setBatchSize(2000);
  cardLayout->addWidget(list_, 1);
  stack_->addWidget(card_);

  empty_ = new QFrame(this);
  empty_->setObjectName(QStringLiteral("review-empty"));
  empty_->setStyleSheet(QStringLiteral("#review-empty{background:white;border:1px solid #E1E9F4;border-radius:20px;}"));
  auto* emptyLayout = new QVBoxLayout(empty_);
  emptyLayout->setContentsMargins(24, 32, 24, 32);
  emptyLayout->setSpacing(10);
  auto* icon = new QLabel(empty_);
  icon->setFont(iconFont(30));
  icon->setText(glyphText(glyph::kSearch));
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("color:#007AFF;"));
  auto* emptyTitle = plainLabel({}, theme::kTitleMedium, empty_);
  // sync finds this label and the one below by object name and writes to them unchecked, so the
  // names must stay the same in both places.
  emptyTitle->setObjectName(QStringLiteral("review-empty-title"));
  emptyTitle->setAlignment(Qt::AlignCenter);
  auto* emptyText = plainLabel({}, theme::kBodyMedium, empty_);
  emptyText->setObjectName(QStringLiteral("review-empty-text"));
  emptyText->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(icon);
  emptyLayout->addWidget(emptyTitle);
  emptyLayout->addWidget(emptyText);
  stack_->addWidget(empty_);
}

// Takes the new state in a fixed order: the selection and scale first, since counting and layout
// read them, then the rows, the counts, the visible page and the panels. The revision is stored
// only after the old one has been compared.
void ReviewTable::sync(Input input) {
  busy_ = input.busy;
  colors_ = std::move(input.colors);
  selected_ = std::move(input.selected);
  // rowTexts does not compare the scale itself, so texts measured at another one have to be
  // dropped here.
  if (input.textScale != textScale_) textCache_.clear();
  textScale_ = input.textScale;
  windowHeight_ = input.windowHeight;

  bool reset = false;
  if (input.change == Change::replace) {
    // Keep only the expansions of rows still in view.
    if (!expanded_.isEmpty()) {
      // An id whose row has left the view is forgotten, so the finding comes back closed.
      QSet<QString> kept;
      for (const Finding& finding : input.rows)
        if (const QString id = finding.id(); expanded_.contains(id)) kept.insert(id);
      expanded_ = kept;
    }
    // Without details every row has the same height, and the view need not ask each.
    list_->setUniformItemSizes(expanded_.isEmpty());
    // A row may show its finding read anew.
    textCache_.clear();
    reset = model_->setRows(std::move(input.rows), std::move(input.selectable), expanded_);
    if (!input.tickedCount) countTicks();
  } else if (input.change == Change::insert) {
    // Only the new rows are counted, so that an insertion into a long list need not go through all
    // of it.
    std::size_t selectable = 0, ticked = 0;
    if (!input.tickedCount) {
      for (const ReviewModel::Run& run : input.runs) {
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
          if (!run.selectable[i]) continue;
          ++selectable;
          if (selected_.contains(run.rows[i].id())) ++ticked;
        }
      }
    }
    // insertRuns knows nothing of detail rows, so the runs are merged into copies of the rows and
    // flags, with the same shifted positions, and setRows builds the entries again.
    if (model_->showsDetails()) {
      // Rows and their details move together: the list is made again.
      std::vector<Finding> rows = model_->rows();
      std::vector<char> flags = model_->selectable();
      std::size_t added = 0;
      for (ReviewModel::Run& run : input.runs) {
        const auto at = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(run.at) + added);
        rows.insert(rows.begin() + at, run.rows.begin(), run.rows.end());
        flags.insert(flags.begin() + at, run.selectable.begin(), run.selectable.end());
        added += run.rows.size();
      }
      reset = model_->setRows(std::move(rows), std::move(flags), expanded_);
    } else {
      model_->insertRuns(std::move(input.runs));
    }
    selectableCount_ += selectable;
    // The old count still holds if the selection has not changed since, and the new rows' ticks
    // are added to it. Revision 0 is never taken as unchanged and leads to a full count.
    if (tickedRevision_ == input.selectionRevision && input.selectionRevision != 0) tickedCount_ += ticked;
    else if (!input.tickedCount) countTicks();
  } else if (!input.tickedCount && (tickedRevision_ != input.selectionRevision || input.selectionRevision == 0)) {
    countTicks();
  }
  tickedRevision_ = input.selectionRevision;
  // Counts handed in by the caller replace the table's own, which is why the scans above are
  // skipped when they are given.
  if (input.tickedCount) {
    tickedCount_ = *input.tickedCount;
    selectableCount_ = input.selectableCount.value_or(selectableCount_);
  }

  // With nothing selectable the box stays clear, though 0 of 0 would otherwise count as all.
  const bool allTicked = selectableCount_ > 0 && tickedCount_ == selectableCount_;
  selectAll_->setChecked(allTicked);
  selectAll_->setEnabled(!busy_ && selectableCount_ > 0);

  if (model_->rowCount() == 0) {
    findChild<QLabel*>(QStringLiteral("review-empty-title"))->setText(orvane::tr(QStringLiteral("No findings in this view.")));
    findChild<QLabel*>(QStringLiteral("review-empty-text"))
        ->setText(orvane::tr(QStringLiteral("Try another filter or clear the search.")));
    stack_->setCurrentWidget(empty_);
    // The message is as tall as its content, while the card's height follows the window.
    setFixedHeight(empty_->sizeHint().height());
  } else {
    stack_->setCurrentWidget(card_);
    setFixedHeight(reviewTableHeight(windowHeight_));
  }
  // Open details were written in the language they were opened in.
  const bool relanguaged = detailsLanguage_ != OrvaneStrings::current();
  detailsLanguage_ = OrvaneStrings::current();
  if (relanguaged && !expanded_.isEmpty()) {
    // The view deletes the panels it replaces later; until then they must not show.
    for (auto* panel : detailPanels(list_)) panel->hide();
    placeDetails();
  } else if (reset) {
    placeDetails();
  }
  // Panels that survived this sync were made with the earlier busy state.
  for (auto* panel : detailPanels(list_)) panel->setBusy(busy_);
  relayout();
  list_->viewport()->update();
}

// The flags go by finding and not by view row, so open details do not disturb the count.
void ReviewTable::countTicks() {
  const std::vector<char>& selectable = model_->selectable();
  selectableCount_ = 0;
  tickedCount_ = 0;
  for (std::size_t i = 0; i < selectable.size(); ++i) {
    if (!selectable[i]) continue;
    ++selectableCount_;
    if (!selected_.isEmpty() && selected_.contains(model_->idAt(i))) ++tickedCount_;
  }
}

// Makes a new panel for each opened finding that has a detail row. The view owns a panel once it
// is set and deletes the one it replaces.
void ReviewTable::placeDetails() {
  for (const QString& id : expanded_) {
    const int row = model_->rowOf(id, true);
    if (row < 0) continue;
    auto* panel = new FindingInformation(model_->findingAt(row), busy_, actions_.details);
    panel->setContentsMargins(52, 2, 20, 16);
    // The delegate paints nothing on a detail row, so the panel has to bring its own white
    // background.
    panel->setAutoFillBackground(true);
    QPalette background = panel->palette();
    background.setColor(QPalette::Window, Qt::white);
    panel->setPalette(background);
    list_->setIndexWidget(model_->index(row), panel);
  }
  // The rows were first measured without their panels, at height 0, so the layout must run again
  // once they are set.
  list_->doItemsLayout();
}

void ReviewTable::toggleExpanded(const QString& id) {
  if (!expanded_.remove(id)) expanded_.insert(id);
  // Set before the rows change, because uniform sizes would give a panel's row the height of an
  // ordinary one.
  list_->setUniformItemSizes(expanded_.isEmpty());
  // The rows are handed over as copies, so the model can replace its own while it reads them.
  model_->setRows(model_->rows(), model_->selectable(), expanded_);
  placeDetails();
}

// Measures and shortens a row's texts once and keeps them by the address of the finding's map, so
// that repeated painting need not do it again. Past 4096 entries the whole cache is emptied
// instead of single entries being dropped. The fonts here must match those in
// ReviewDelegate::paint, or the cuts no longer fit the columns.
const ReviewTable::RowTexts& ReviewTable::rowTexts(const Finding& finding, int width) const {
  // Texts laid out for another width, size or language are laid out again.
  if (width != textWidth_ || layout_ != textLayout_ || textLanguage_ != OrvaneStrings::current() || textCache_.size() > 4096) {
    textCache_.clear();
    textWidth_ = width;
    textLayout_ = layout_;
    textLanguage_ = OrvaneStrings::current();
  }
  if (const auto it = textCache_.constFind(&finding.data()); it != textCache_.constEnd()) return *it;
  // Only the widths of these columns are used, so the height of 76 does not matter.
  const ReviewColumns c = reviewColumns(QRect(0, 0, width, 76), layout_, textScale_);
  RowTexts texts;
  texts.id = finding.id();
  const Badge badge = _itemBadge(finding);
  texts.color = badge.color;
  texts.status = orvane::tr(statusWord(badge));
  texts.selectable = finding.selectable();
  texts.icon = iconCodePoint(finding.icon());
  texts.categoryIcon = iconCodePoint(CategoryGuide::of(finding.category()).icon);
  const QFont titleFont = themeFont(13 * textScale_, 600);
  const QFont smallFont = themeFont(12 * textScale_, 400);
  const QFontMetrics titleMetrics(titleFont), smallMetrics(smallFont);
  texts.title = twoLines(findingTitle(finding), titleFont, c.item.width());
  if (layout_ == ReviewLayout::wide) {
    texts.location = smallMetrics.elidedText(locationOf(finding), Qt::ElideRight, c.location.width());
    const QFontMetrics tagMetrics(themeFont(9 * textScale_, 600, 0.3));
    // The chip's padding of 18 comes off the 104 pixel column, leaving 86 for the word, so the
    // finished chip fits the column.
    texts.tag = tagMetrics.elidedText(texts.status, Qt::ElideRight, c.status.width() - 18);
    texts.tagWidth = tagMetrics.horizontalAdvance(texts.tag) + 18;
  } else {
    const int lineHeight = titleMetrics.height();
    const QRect bound = titleMetrics.boundingRect(QRect(0, 0, c.item.width(), lineHeight * 2), Qt::AlignLeft | Qt::TextWordWrap,
                                                  texts.title);
    // The cap matches the two title lines that paint sets aside, so the lines below the title
    // start inside the row.
    texts.titleHeight = std::min(bound.height(), lineHeight * 2);
    const QString location = locationOf(finding);
    if (!location.isEmpty()) texts.location = smallMetrics.elidedText(location, Qt::ElideRight, c.item.width());
  }
  texts.size = titleMetrics.elidedText(orvane::tr(_sizeText(finding)), Qt::ElideRight, c.size.width());
  return *textCache_.insert(&finding.data(), std::move(texts));
}

QColor ReviewTable::colorOf(const QString& category) const { return categoryColor(colors_, category); }

// Acts on the rows now in the model: if all selectable ones are ticked it asks to clear them,
// otherwise it asks to tick them, including those ticked already.
void ReviewTable::onSelectAll() {
  const bool allTicked = selectableCount_ > 0 && tickedCount_ == selectableCount_;
  // The box shows the controller's answer, never its own click.
  selectAll_->setChecked(allTicked);
  // Comes after the box is put back, so a click that leads to nothing does not leave it changed.
  if (busy_ || selectableCount_ == 0) return;
  std::vector<Finding> rows;
  rows.reserve(selectableCount_);
  for (std::size_t i = 0; i < model_->rows().size(); ++i)
    if (model_->selectable()[i]) rows.push_back(model_->rows()[i]);
  if (allTicked) {
    if (actions_.deselectMany) actions_.deselectMany(rows);
  } else if (actions_.selectMany) {
    actions_.selectMany(rows);
  }
}

void ReviewTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// Called on resize and at the end of sync, since either the width or the text scale can change the
// layout. The list is laid out again when the layout changes, because row heights differ between
// them.
void ReviewTable::relayout() {
  const ReviewLayout next = reviewLayoutFor(width(), textScale_);
  if (next != layout_) {
    layout_ = next;
    list_->doItemsLayout();
  }
  static_cast<ReviewHeader*>(header_)->place();
  list_->viewport()->update();
}

// In the coordinates of the list's viewport; null for a finding that is not shown.
QRect ReviewTable::rowRect(const QString& id) const {
  const int row = model_->rowOf(id);
  return row < 0 ? QRect() : list_->visualRect(model_->index(row));
}

QRect ReviewTable::checkboxRect(const QString& id) const {
  const QRect row = rowRect(id);
  // Uses the columns the row is painted with, so it gives the drawn box without the wider click
  // margin.
  return row.isValid() ? reviewColumns(row, layout_, textScale_).check : QRect();
}

bool ReviewTable::showsEmptyState() const { return stack_->currentWidget() == empty_; }

// Gives code outside this unit the same text as the Location column, before it is cut to the
// column's width.
QString reviewLocation(const Finding& finding) { return locationOf(finding); }

}  // namespace orvane
