#include "skipped_lines.hpp"

#include "orvane_app/controls.hpp"

#include <QAbstractItemDelegate>
#include <QEvent>
#include <QListView>
#include <QPainter>
#include <QResizeEvent>
#include <QStringListModel>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane {
namespace {

// Space around each line's text. The row the keys move is ringed while the
// list holds the focus, as the window's other focused controls are.
constexpr int kRowPadX = 6, kRowPadY = 3;
constexpr QRgb kCurrentRow = 0xB3FFFFFF;
// Measuring rounds before a paint: rows that come into sight as others shrink.
constexpr int kMeasureRounds = 4;

// Breaks `layout`'s text into lines `width` wide, one under another, each
// at least `step` below the one before (taller where a fallback font for
// other scripts is); a word longer than the width breaks inside. Answers
// the height of the lines.
int breakLines(QTextLayout& layout, qreal width, int step) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += std::max<qreal>(line.height(), step);
  }
  layout.endLayout();
  return std::max(step, static_cast<int>(std::ceil(y)));
}

// Draws each row's text whole, wrapped at the list's width: a row is as tall
// as its lines. Laying out thousands of texts at each width would cost a
// noticeable pause, so a row's lines are guessed from its length until it is
// measured, which the list does for the rows it brings into sight.
class WrappedLines final : public QAbstractItemDelegate {
 public:
  explicit WrappedLines(QListView* view) : QAbstractItemDelegate(view), view_(view) {}

  // The texts the rows show, in the font they are shown in.
  void setLines(QStringList lines, const QFont& font) {
    lines_ = std::move(lines);
    font_ = font;
    step_ = QFontMetrics(font).lineSpacing();
    charWidth_ = QFontMetricsF(font).averageCharWidth();
    rows_.assign(static_cast<std::size_t>(lines_.size()), {});
  }

  // Asked for every row at each layout: reads no text but its length.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return {textWidth() + 2 * kRowPadX, rowHeight(index)};
  }
  // As measured at the list's width, else as guessed.
  int rowHeight(const QModelIndex& index) const {
    const int width = textWidth();
    const std::size_t row = static_cast<std::size_t>(index.row());
    if (row >= rows_.size()) return 0;
    return (rows_[row].width == width ? rows_[row].height : guess(lines_.at(index.row()), width)) + 2 * kRowPadY;
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (option.state & QStyle::State_HasFocus) {
      p->save();
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(QPen(QColor::fromRgba(theme::kBrandBlue), 1.5));
      p->setBrush(QColor::fromRgba(kCurrentRow));
      p->drawRoundedRect(QRectF(option.rect).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
      p->restore();
    }
    // At the width the row was measured at, so that it breaks the same.
    QTextLayout layout(index.data().toString(), font_);
    breakLines(layout, textWidth(), step_);
    p->setPen(option.palette.color(QPalette::Text));
    layout.draw(p, QPointF(option.rect.left() + kRowPadX, option.rect.top() + kRowPadY));
  }

  // Lays out a row's text at the list's width, once for each width; true
  // when that changed the height the list's layout, made at this width, gave it.
  bool measure(const QModelIndex& index) {
    const int width = std::min(textWidth(), 0xFFFF);
    const std::size_t row = static_cast<std::size_t>(index.row());
    if (row >= rows_.size() || rows_[row].width == width) return false;
    const int before = rowHeight(index);
    QTextLayout layout(lines_.at(index.row()), font_);
    rows_[row] = {static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(std::min(breakLines(layout, width, step_), 0xFFFF))};
    return rowHeight(index) != before;
  }

 private:
  // Small: a list may hold thousands.
  struct Measured {
    std::uint16_t width = 0;  // none yet
    std::uint16_t height = 0;  // of its lines
  };

  int textWidth() const { return std::max(1, view_->viewport()->width() - 2 * kRowPadX); }
  // The height of a row's lines, guessed from its length.
  int guess(const QString& text, int width) const {
    return std::max(1, static_cast<int>(std::ceil(static_cast<double>(text.size()) * charWidth_ / width))) * step_;
  }

  QListView* view_;
  QStringList lines_;  // shared with the model
  QFont font_;
  int step_ = 1;
  double charWidth_ = 1;
  std::vector<Measured> rows_;  // by row
};

class SkippedLines final : public QListView {
 public:
  explicit SkippedLines(QWidget* parent) : QListView(parent), wrapped_(new WrappedLines(this)) { setItemDelegate(wrapped_); }

  // Last: with a model, some settings of the view lay out every row at once.
  void setLines(QStringList lines) {
    wrapped_->setLines(lines, font());
    setModel(new QStringListModel(std::move(lines), this));
  }

  void scrollTo(const QModelIndex& index, ScrollHint hint) override {
    // The rows about it measured first, so that it lands where it is asked to.
    if (index.isValid() && measureAround(index)) doItemsLayout();
    QListView::scrollTo(index, hint);
  }

 protected:
  bool viewportEvent(QEvent* event) override {
    // The rows' heights hold at one width only: all of them are guessed
    // again at another, before the next paint measures those in sight.
    if (event->type() == QEvent::Resize) {
      const auto* resize = static_cast<QResizeEvent*>(event);
      if (resize->size().width() != resize->oldSize().width()) scheduleDelayedItemsLayout();
    }
    return QListView::viewportEvent(event);
  }

  void paintEvent(QPaintEvent* event) override {
    executeDelayedItemsLayout();
    for (int round = 0; round < kMeasureRounds && measureInSight(); ++round) doItemsLayout();
    QListView::paintEvent(event);
  }

 private:
  bool measureInSight() {
    bool changed = false;
    for (QModelIndex at = indexAt(QPoint(0, 0)); at.isValid() && visualRect(at).top() < viewport()->height();
         at = at.siblingAtRow(at.row() + 1))
      changed |= wrapped_->measure(at);
    return changed;
  }
  // Enough rows on either side of `index` to fill the view, as each row is a line or more.
  bool measureAround(const QModelIndex& index) {
    const int reach = viewport()->height() / std::max(1, fontMetrics().lineSpacing()) + 1;
    const int last = std::min(model()->rowCount() - 1, index.row() + reach);
    bool changed = false;
    for (int row = std::max(0, index.row() - reach); row <= last; ++row) changed |= wrapped_->measure(index.siblingAtRow(row));
    return changed;
  }

  WrappedLines* wrapped_;
};

}  // namespace

QListView* skippedLinesList(QStringList lines, const theme::TextStyle& style, int shownLines, QWidget* parent) {
  auto* list = new SkippedLines(parent);
  list->setUniformItemSizes(false);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Reached by Tab and by a click; the keys then move through it.
  list->setFocusPolicy(Qt::StrongFocus);
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // It always holds more than it shows: a bar that never comes and goes
  // spares laying out every row again at a narrower width.
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setFont(themeFont(style.size, style.weight));
  QPalette palette = list->palette();
  palette.setColor(QPalette::Text, QColor::fromRgba(style.color));
  palette.setColor(QPalette::Base, Qt::transparent);
  list->setPalette(palette);
  list->viewport()->setAutoFillBackground(false);
  list->setFixedHeight(shownLines * (QFontMetrics(list->font()).lineSpacing() + 2 * kRowPadY) + 2);
  list->setLines(std::move(lines));
  return list;
}

}  // namespace orvane
