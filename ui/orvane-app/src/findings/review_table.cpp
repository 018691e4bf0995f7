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
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr QRgb kRule = 0xFFE6EDF5;

int scaled(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

QString glyphOf(Icon icon) {
  const char32_t code = iconCodePoint(icon);
  return QString::fromUcs4(&code, 1);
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
  if (home.isEmpty() || home == u"/") return folder;
  if (folder == home) return QStringLiteral("~");
  if (folder.startsWith(home + u'/')) return u'~' + folder.mid(home.size());
  return folder;
}

QFont iconFont(int size) {
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  font.setPixelSize(size);
  return font;
}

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

ReviewLayout reviewLayoutFor(int width, double textScale) {
  if (width >= 750 && 14 * textScale <= 20) return ReviewLayout::wide;
  if (width < 520) return ReviewLayout::narrow;
  return ReviewLayout::medium;
}

int reviewTableHeight(int windowHeight) { return std::clamp(windowHeight / 2, 300, 560); }

ReviewColumns reviewColumns(const QRect& row, ReviewLayout layout, double scale) {
  ReviewColumns c;
  const int top = row.top() + 8, height = std::max(0, row.height() - 16);
  const int middle = row.top() + row.height() / 2;
  int x = row.left() + 16;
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
  const int sizeWidth = scaled(layout == ReviewLayout::narrow ? 66 : 82, 1.0);
  c.size = QRect(right - sizeWidth + 1, top, sizeWidth, height);
  right -= sizeWidth + 12;
  const int free = std::max(0, right - x + 1);
  if (layout == ReviewLayout::wide) {
    const int half = (free - 12) / 2;
    c.item = QRect(x, top, half, height);
    c.location = QRect(x + half + 12, top, free - half - 12, height);
  } else {
    c.item = QRect(x, top, free, height);
  }
  (void)scale;
  return c;
}

int ReviewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant ReviewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Entry& entry = entries_[static_cast<std::size_t>(index.row())];
  const QString& id = ids_[static_cast<std::size_t>(entry.finding)];
  switch (role) {
    case KeyRole: return (entry.detail ? QStringLiteral("review-detail-") : QStringLiteral("review-item-")) + id;
    case DetailRole: return entry.detail;
    case SelectableRole: return !entry.detail && rows_[static_cast<std::size_t>(entry.finding)].selectable();
    case Qt::DisplayRole: return entry.detail ? QVariant() : QVariant(findingTitle(rows_[static_cast<std::size_t>(entry.finding)]));
    default: return {};
  }
}

bool ReviewModel::setRows(std::vector<Finding> rows, std::vector<QString> ids, const QSet<QString>& expanded) {
  if (ids.size() != rows.size()) {
    ids.clear();
    ids.reserve(rows.size());
    for (const Finding& finding : rows) ids.push_back(finding.id());
  }
  std::vector<Entry> entries;
  entries.reserve(rows.size() + static_cast<std::size_t>(expanded.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    entries.push_back({static_cast<int>(i), false});
    if (!expanded.isEmpty() && expanded.contains(ids[i])) entries.push_back({static_cast<int>(i), true});
  }
  const bool same = ids == ids_ && entries.size() == entries_.size();
  const bool details = entries.size() != rows.size() || entries_.size() != rows_.size();
  bool taken = false;
  if (!same && !details) {
    // Rows gone and rows come as one removed and one inserted range, so the
    // view keeps its place and lays out only what it must.
    const std::size_t shorter = std::min(ids.size(), ids_.size());
    std::size_t head = 0;
    while (head < shorter && ids[head] == ids_[head]) ++head;
    std::size_t tail = 0;
    while (tail < shorter - head && ids[ids.size() - 1 - tail] == ids_[ids_.size() - 1 - tail]) ++tail;
    const auto at = static_cast<std::ptrdiff_t>(head);
    if (const std::size_t end = ids_.size() - tail; end > head) {
      beginRemoveRows({}, static_cast<int>(head), static_cast<int>(end - 1));
      rows_.erase(rows_.begin() + at, rows_.begin() + static_cast<std::ptrdiff_t>(end));
      ids_.erase(ids_.begin() + at, ids_.begin() + static_cast<std::ptrdiff_t>(end));
      entries_.resize(rows_.size());
      endRemoveRows();
    }
    if (const std::size_t end = ids.size() - tail; end > head) {
      beginInsertRows({}, static_cast<int>(head), static_cast<int>(end - 1));
      rows_ = std::move(rows);
      ids_ = std::move(ids);
      entries_ = std::move(entries);
      taken = true;
      endInsertRows();
    }
  }
  if (same || !details) {
    if (!taken) rows_ = std::move(rows);
    if (!entries_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
    return false;
  }
  beginResetModel();
  rows_ = std::move(rows);
  ids_ = std::move(ids);
  entries_ = std::move(entries);
  endResetModel();
  return true;
}

int ReviewModel::rowOf(const QString& id, bool detail) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].detail == detail && ids_[static_cast<std::size_t>(entries_[i].finding)] == id) return static_cast<int>(i);
  }
  return -1;
}

ReviewDelegate::ReviewDelegate(ReviewTable* table) : QStyledItemDelegate(table), table_(table) {}

QSize ReviewDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.data(ReviewModel::DetailRole).toBool()) {
    const QWidget* panel = table_->list()->indexWidget(index);
    const int width = std::max(200, table_->list()->viewport()->width());
    return {width, panel ? std::max(panel->heightForWidth(width), panel->sizeHint().height()) : 0};
  }
  (void)option;
  const double scale = table_->textScale();
  return {0, scaled(table_->layout() == ReviewLayout::wide ? 58 : 76, scale)};
}

void ReviewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.data(ReviewModel::DetailRole).toBool()) return;
  const Finding& finding = table_->model()->findingAt(index.row());
  const ReviewLayout layout = table_->layout();
  const double scale = table_->textScale();
  const QRect row = option.rect;
  const ReviewColumns c = reviewColumns(row, layout, scale);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillRect(row, Qt::white);
  painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), QColor::fromRgba(kRule));

  const bool selectable = finding.selectable();
  if (selectable) {
    drawCheckbox(*painter, c.check, table_->isSelected(finding.id()), !table_->busy(), table_->list());
  } else {
    painter->setPen(QColor::fromRgba(theme::kGrey));
    painter->setFont(iconFont(20));
    painter->drawText(c.check.adjusted(-1, -1, 1, 1), Qt::AlignCenter, glyphOf(finding.icon()));
  }
  if (c.categoryIcon.isValid()) {
    painter->setPen(table_->colorOf(finding.category()));
    painter->setFont(iconFont(20));
    painter->drawText(c.categoryIcon, Qt::AlignCenter, glyphOf(CategoryGuide::of(finding.category()).icon));
  }

  const Badge badge = _itemBadge(finding);
  const QString status = orvane::tr(statusWord(badge));
  const QFont titleFont = themeFont(13 * scale, 600);
  const QFont smallFont = themeFont(12 * scale, 400);
  painter->setPen(QColor::fromRgba(theme::kInk));
  painter->setFont(titleFont);
  const QFontMetrics titleMetrics(titleFont);
  const QString title = findingTitle(finding);
  if (layout == ReviewLayout::wide) {
    // At most two lines, the second cut with an ellipsis.
    const QString lines = titleMetrics.elidedText(title, Qt::ElideRight, c.item.width() * 2 - 8);
    painter->drawText(c.item, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, lines);
    painter->setFont(smallFont);
    painter->setPen(QColor::fromRgba(theme::kGrey));
    painter->drawText(c.location, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(smallFont).elidedText(locationOf(finding), Qt::ElideRight, c.location.width()));
    // The status as a tag: tinted chip, label in the badge colour.
    const QFont tagFont = themeFont(9 * scale, 600, 0.3);
    const QFontMetrics tagMetrics(tagFont);
    const QString tagText = tagMetrics.elidedText(status, Qt::ElideRight, c.status.width() - 18);
    const int tagWidth = tagMetrics.horizontalAdvance(tagText) + 18;
    const int tagHeight = tagMetrics.height() + 12;
    const QRect tag(c.status.left(), c.status.center().y() - tagHeight / 2, tagWidth, tagHeight);
    QColor tint = QColor::fromRgba(badge.color);
    tint.setAlphaF(0.08f);
    painter->setPen(Qt::NoPen);
    painter->setBrush(tint);
    painter->drawRoundedRect(tag, 8, 8);
    painter->setPen(QColor::fromRgba(badge.color));
    painter->setFont(tagFont);
    painter->drawText(tag, Qt::AlignCenter, tagText);
  } else {
    const int lineHeight = titleMetrics.height();
    const QFontMetrics smallMetrics(smallFont);
    // The Location column's line, under the title where there is no column.
    const QString location = locationOf(finding);
    const QString lines = titleMetrics.elidedText(title, Qt::ElideRight, c.item.width() * 2 - 8);
    const QRect titleBound = painter->boundingRect(QRect(c.item.left(), 0, c.item.width(), lineHeight * 2),
                                                   Qt::AlignLeft | Qt::TextWordWrap, lines);
    const int titleHeight = std::min(titleBound.height(), lineHeight * 2);
    const int block = titleHeight + smallMetrics.height() * (location.isEmpty() ? 1 : 2);
    int y = c.item.center().y() - block / 2;
    painter->drawText(QRect(c.item.left(), y, c.item.width(), lineHeight * 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                      lines);
    y += titleHeight;
    painter->setFont(smallFont);
    if (!location.isEmpty()) {
      painter->setPen(QColor::fromRgba(theme::kGrey));
      painter->drawText(QRect(c.item.left(), y, c.item.width(), smallMetrics.height()), Qt::AlignLeft,
                        smallMetrics.elidedText(location, Qt::ElideRight, c.item.width()));
      y += smallMetrics.height();
    }
    painter->setPen(QColor::fromRgba(badge.color));
    painter->drawText(QRect(c.item.left(), y, c.item.width(), smallMetrics.height()), Qt::AlignLeft, status);
  }
  painter->setFont(themeFont(13 * scale, 600));
  painter->setPen(QColor::fromRgba(theme::kInk));
  painter->drawText(c.size, Qt::AlignRight | Qt::AlignVCenter,
                    QFontMetrics(painter->font()).elidedText(orvane::tr(_sizeText(finding)), Qt::ElideRight, c.size.width()));
  painter->setPen(QColor::fromRgba(theme::kGrey));
  painter->setFont(iconFont(22));
  painter->drawText(c.arrow, Qt::AlignCenter,
                    QString::fromUcs4(table_->isExpanded(finding.id()) ? U"\ue5ce" : U"\ue5cf", 1));
  painter->restore();
}

bool ReviewDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  if (index.data(ReviewModel::DetailRole).toBool()) return false;
  const Finding& finding = table_->model()->findingAt(index.row());
  const auto toggle = [&] {
    if (finding.selectable() && !table_->busy() && table_->actions().toggle) table_->actions().toggle(finding);
  };
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) return true;
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const ReviewColumns c = reviewColumns(option.rect, table_->layout(), table_->textScale());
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
  connect(selectAll_, &QCheckBox::clicked, this, [this] { onSelectAll(); });
  cardLayout->addWidget(header_);
  cardLayout->addWidget(divider(card_));
  list_ = new QListView(card_);
  list_->setObjectName(QStringLiteral("review-items-list"));
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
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

void ReviewTable::sync(Input input) {
  busy_ = input.busy;
  colors_ = std::move(input.colors);
  selected_ = std::move(input.selected);
  textScale_ = input.textScale;
  windowHeight_ = input.windowHeight;

  std::vector<QString> ids = std::move(input.ids);
  if (ids.size() != input.rows.size()) {
    ids.clear();
    ids.reserve(input.rows.size());
    for (const Finding& finding : input.rows) ids.push_back(finding.id());
  }
  std::vector<char> selectable = std::move(input.selectable);
  if (selectable.size() != input.rows.size()) {
    selectable.clear();
    selectable.reserve(input.rows.size());
    for (const Finding& finding : input.rows) selectable.push_back(finding.selectable() ? 1 : 0);
  }
  // Keep only the expansions of rows still in view.
  if (!expanded_.isEmpty()) {
    QSet<QString> kept;
    for (const QString& id : ids) {
      if (expanded_.contains(id)) kept.insert(id);
    }
    expanded_ = kept;
  }
  selectable_.clear();
  selectableIds_.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!selectable[i]) continue;
    selectable_.push_back(input.rows[i]);
    selectableIds_.push_back(ids[i]);
  }
  // Without details every row has the same height, and the view need not ask each.
  list_->setUniformItemSizes(expanded_.isEmpty());
  const bool reset = model_->setRows(std::move(input.rows), std::move(ids), expanded_);

  const bool allTicked = !selectableIds_.empty() && std::all_of(selectableIds_.begin(), selectableIds_.end(),
                                                                 [&](const QString& id) { return selected_.contains(id); });
  selectAll_->setChecked(allTicked);
  selectAll_->setEnabled(!busy_ && !selectable_.empty());

  if (model_->rowCount() == 0) {
    findChild<QLabel*>(QStringLiteral("review-empty-title"))->setText(orvane::tr(QStringLiteral("No findings in this view.")));
    findChild<QLabel*>(QStringLiteral("review-empty-text"))
        ->setText(orvane::tr(QStringLiteral("Try another filter or clear the search.")));
    stack_->setCurrentWidget(empty_);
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
    for (auto* panel : list_->findChildren<FindingInformation*>()) panel->hide();
    placeDetails();
  } else if (reset) {
    placeDetails();
  }
  for (auto* panel : list_->findChildren<FindingInformation*>()) panel->setBusy(busy_);
  relayout();
  list_->viewport()->update();
}

void ReviewTable::placeDetails() {
  for (const QString& id : expanded_) {
    const int row = model_->rowOf(id, true);
    if (row < 0) continue;
    auto* panel = new FindingInformation(model_->findingAt(row), busy_, actions_.details);
    panel->setContentsMargins(52, 2, 20, 16);
    panel->setAutoFillBackground(true);
    QPalette background = panel->palette();
    background.setColor(QPalette::Window, Qt::white);
    panel->setPalette(background);
    list_->setIndexWidget(model_->index(row), panel);
  }
  list_->doItemsLayout();
}

void ReviewTable::toggleExpanded(const QString& id) {
  if (!expanded_.remove(id)) expanded_.insert(id);
  list_->setUniformItemSizes(expanded_.isEmpty());
  std::vector<Finding> rows = model_->rows();
  model_->setRows(std::move(rows), model_->ids(), expanded_);
  placeDetails();
}

QColor ReviewTable::colorOf(const QString& category) const { return categoryColor(colors_, category); }

void ReviewTable::onSelectAll() {
  const bool allTicked = !selectableIds_.empty() && std::all_of(selectableIds_.begin(), selectableIds_.end(),
                                                                 [&](const QString& id) { return selected_.contains(id); });
  // The box shows the controller's answer, never its own click.
  selectAll_->setChecked(allTicked);
  if (busy_ || selectable_.empty()) return;
  if (allTicked) {
    if (actions_.deselectMany) actions_.deselectMany(selectable_);
  } else if (actions_.selectMany) {
    actions_.selectMany(selectable_);
  }
}

void ReviewTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void ReviewTable::relayout() {
  const ReviewLayout next = reviewLayoutFor(width(), textScale_);
  if (next != layout_) {
    layout_ = next;
    list_->doItemsLayout();
  }
  static_cast<ReviewHeader*>(header_)->place();
  list_->viewport()->update();
}

QRect ReviewTable::rowRect(const QString& id) const {
  const int row = model_->rowOf(id);
  return row < 0 ? QRect() : list_->visualRect(model_->index(row));
}

QRect ReviewTable::checkboxRect(const QString& id) const {
  const QRect row = rowRect(id);
  return row.isValid() ? reviewColumns(row, layout_, textScale_).check : QRect();
}

bool ReviewTable::showsEmptyState() const { return stack_->currentWidget() == empty_; }

QString reviewLocation(const Finding& finding) { return locationOf(finding); }

}  // namespace orvane
