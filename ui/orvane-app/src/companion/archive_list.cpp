/*
 * Paints a list of text rows with two buttons per row, and handles their mouse, keyboard and
 * accessibility use without child widgets. Row texts enter through setRows, which marks the layout
 * dirty; layoutFor later turns them into row tops for a width, and painting, hit tests and
 * accessible rectangles read the same geometry. A button is known by its slot, row * 2 plus 0 for
 * reveal or 1 for copy. Mouse, key and accessible presses meet in press, which hands them to the
 * callback. The accessible interfaces hold no texts or rectangles of their own but ask the list
 * each time.
 */
#include "archive_list.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>

#include <algorithm>

#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"

namespace orvane {
namespace {

using Action = ArchiveBrowser::RowAction;

// The row block: 18 above, then the title, the line and the buttons 2 apart;
// the buttons sit side by side 8 apart and wrap with 4 between lines. Text
// buttons have 10 and 8 of padding, as the theme's text buttons.
constexpr int kRowTop = 18;
constexpr int kGap = 2;
constexpr int kButtonSpacing = 8;
constexpr int kButtonLineSpacing = 4;
constexpr int kPadX = 10;
constexpr int kPadY = 8;
constexpr QRgb kButtonBlue = 0xFF007AFF;
constexpr QRgb kButtonDisabled = 0xFFA3AAB5;
constexpr QRgb kFocusBackground = 0xFFEFF5FF;
constexpr int kPartsPerRow = 4;  // title, line and the two buttons, as accessible children

// The three fonts are function statics, so each is built on its first use and not at program
// start.
const QFont& titleFont() {
  static const QFont font = themeFont(14, 600);
  return font;
}
const QFont& lineFont() {
  static const QFont font = themeFont(11, 400);
  return font;
}
const QFont& buttonFont() {
  static const QFont font = themeFont(13, 600);
  return font;
}

// Plain text keeps markup characters in a value visible as typed. The wrap mode may break inside a
// word, so a long path without spaces still fits a narrow list.
void prepare(QStaticText& text, const QString& value) {
  text.setText(value);
  text.setTextFormat(Qt::PlainText);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text.setTextOption(option);
  text.setPerformanceHint(QStaticText::AggressiveCaching);
}

// The height of `text` in `font` wrapped at `width`; it stays prepared
// for that width.
int wrappedHeight(QStaticText& text, const QFont& font, int width) {
  // A negative text width means no wrapping to QStaticText, so the width is held at 1 or more.
  text.setTextWidth(std::max(1, width));
  text.prepare(QTransform(), font);
  // Rounded up, as a fraction of a pixel cut off here would let the next item overlap the text.
  return static_cast<int>(std::ceil(text.size().height()));
}

// Wrapped at `width` where one line does not hold it, else on one line.
void fitText(QStaticText& text, int advance, int width) {
  // -1 turns wrapping off. An advance of 300 in a width of 280 gives 280; in a width of 320 it
  // gives -1.
  const qreal wanted = advance <= width ? -1 : std::max(1, width);
  // Setting a width makes the static text lay itself out again, so an unchanged one is left alone.
  if (text.textWidth() != wanted) text.setTextWidth(wanted);
}

// ---- accessibility ---------------------------------------------------------------

// One part of a row: its title or line as static text, or one of its
// buttons, which can be pressed.
class PartInterface : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  PartInterface(ArchiveList* list, int index) : list_(list), index_(index) {}
  bool isValid() const override { return list_ && row() < list_->count(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessible::Role role() const override { return part() < 2 ? QAccessible::StaticText : QAccessible::Button; }
  QString text(QAccessible::Text t) const override {
    if (!isValid() || (t != QAccessible::Name && t != QAccessible::Description)) return {};
    if (t == QAccessible::Description) return {};
    switch (part()) {
      case 0: return list_->texts(row()).title;
      case 1: return list_->texts(row()).line;
      default: return list_->buttonText(action());
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = part() == 0   ? list_->titleRect(row())
                        : part() == 1 ? list_->lineRect(row())
                                      : list_->buttonRect(row(), action());
    // Accessible rectangles are in screen coordinates, while the list's are its own.
    return QRect(list_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    if (part() >= 2) {
      s.focusable = list_->active();
      s.disabled = !list_->active();
      // Parts 2 and 3 map to slots: the copy button of row 3 is 3 * 2 + 1 = 7. Without keyboard
      // focus focusedSlot is -1, which matches no button.
      s.focused = list_->focusedSlot() == row() * 2 + (part() - 2);
    } else {
      s.readOnly = true;
    }
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: the caller gets a void pointer and reads it as the action interface, which
    // is the second base and so lies at another address than this object.
    return type == QAccessible::ActionInterface && part() >= 2 ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return part() >= 2 && list_ && list_->active() ? QStringList{pressAction()} : QStringList(); }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid() && part() >= 2) list_->press(row(), action());
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  int row() const { return index_ / kPartsPerRow; }
  int part() const { return index_ % kPartsPerRow; }
  Action action() const { return part() == 2 ? Action::reveal : Action::copy; }

  QPointer<ArchiveList> list_;
  int index_;
};

// Gives the list's parts as children, numbered row by row, four to a row. A part is made when
// first asked for and kept under its index, so repeated questions get the same interface.
class ListInterface : public QAccessibleWidget {
 public:
  explicit ListInterface(ArchiveList* list) : QAccessibleWidget(list, QAccessible::List) {}
  ~ListInterface() override {
    // The parts were registered with QAccessible under these ids, so they are deleted through it
    // and not directly.
    for (QAccessible::Id id : parts_) QAccessible::deleteAccessibleInterface(id);
  }
  int childCount() const override { return list()->count() * kPartsPerRow; }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    auto found = parts_.find(index);
    if (found == parts_.end())
      found = parts_.insert(index, QAccessible::registerAccessibleInterface(new PartInterface(list(), index)));
    return QAccessible::accessibleInterface(*found);
  }
  // Looks among the parts already made, since a part that child() has not handed out cannot be
  // passed in.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (auto it = parts_.begin(); it != parts_.end(); ++it)
      if (QAccessible::accessibleInterface(*it) == child) return it.key();
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint local = list()->mapFromGlobal(QPoint(x, y));
    for (int row = 0; row < list()->count(); ++row) {
      if (list()->buttonRect(row, Action::reveal).contains(local)) return child(row * kPartsPerRow + 2);
      if (list()->buttonRect(row, Action::copy).contains(local)) return child(row * kPartsPerRow + 3);
      if (list()->titleRect(row).contains(local)) return child(row * kPartsPerRow);
      if (list()->lineRect(row).contains(local)) return child(row * kPartsPerRow + 1);
    }
    return nullptr;
  }

 private:
  ArchiveList* list() const { return static_cast<ArchiveList*>(widget()); }
  mutable QHash<int, QAccessible::Id> parts_;
};

// Qt offers objects of other classes here too; null leaves them to other factories. The list has
// no Q_OBJECT macro, so the class name passed in is that of a base class, and dynamic_cast is what
// recognises it.
QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* list = dynamic_cast<ArchiveList*>(object)) return new ListInterface(list);
  return nullptr;
}

void tellFocus(ArchiveList* list, int slot) {
  if (!QAccessible::isActive() || slot < 0) return;
  QAccessibleEvent event(list, QAccessible::Focus);
  // From slot to child index: slot 5 is the copy button of row 2, so 2 * 4 + 2 + 1 = 11.
  event.setChild((slot / 2) * kPartsPerRow + 2 + slot % 2);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

ArchiveList::ArchiveList(QWidget* parent) : QWidget(parent) {
  // The factory is global to the program, so the static installs it once, however many lists are
  // made.
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("archive-rows"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setFocusPolicy(Qt::StrongFocus);
  // Move events must arrive with no button held, for the pointing hand to show on hover.
  setMouseTracking(true);
  // tops_ has one entry more than there are rows, the last being the total height. An empty list
  // thus still has a back() to read, and its height is 0.
  tops_.push_back(0);
}

ArchiveList::~ArchiveList() = default;

// Rows are compared by position, so one inserted at the front makes the rows after it count as
// changed unless their texts happen to match.
void ArchiveList::setRows(std::vector<Texts> rows) {
  bool changed = rows.size() != rows_.size();
  const std::size_t kept = std::min(rows.size(), rows_.size());
  rows_.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows_[i];
    // The check against kept matters for added rows: one with empty texts equals a fresh Row and
    // would otherwise be skipped without being prepared.
    if (i < kept && row.texts == rows[i]) continue;
    changed = true;
    row.texts = std::move(rows[i]);
    prepare(row.title, row.texts.title);
    prepare(row.line, row.texts.line);
    row.titleAdvance = QFontMetrics(titleFont()).horizontalAdvance(row.texts.title);
    row.lineAdvance = QFontMetrics(lineFont()).horizontalAdvance(row.texts.line);
    // The remembered heights belong to the old texts; a width of -1 marks them as not measured.
    row.fits[0] = row.fits[1] = Fit{};
  }
  if (!changed) return;
  // Keeps the focus on an existing slot: with 2 rows left the highest is 3, and with none it falls
  // to 0.
  focus_ = std::clamp(focus_, 0, std::max(0, count() * 2 - 1));
  tops_.assign(rows_.size() + 1, 0);
  dirty_ = true;
  updateGeometry();
  update();
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
  }
}

void ArchiveList::setButtonTexts(const QString& reveal, const QString& copy) {
  if (reveal == reveal_.text() && copy == copy_.text()) return;
  const QFontMetrics metrics(buttonFont());
  prepare(reveal_, reveal);
  prepare(copy_, copy);
  // The padding counts on both sides, so a label 60 wide makes a button 80 wide. paintEvent draws
  // the label at the same offsets.
  revealSize_ = QSize(metrics.horizontalAdvance(reveal) + 2 * kPadX, metrics.height() + 2 * kPadY);
  copySize_ = QSize(metrics.horizontalAdvance(copy) + 2 * kPadX, metrics.height() + 2 * kPadY);
  dirty_ = true;  // the buttons may wrap differently now
  updateGeometry();
  update();
}

void ArchiveList::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  // Drops a press that is under way, so its release does not trigger the button if the list is
  // active again by then.
  pressed_ = -1;
  // Disabled buttons take no focus, as push buttons.
  setFocusPolicy(active ? Qt::StrongFocus : Qt::NoFocus);
  if (!active && hasFocus()) clearFocus();
  if (!active) unsetCursor();
  update();  // only what is on screen is painted again
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    // In this event a set bit says which state changed, not its new value, so it is set for both
    // directions.
    changed.disabled = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
}

QString ArchiveList::buttonText(Action which) const { return which == Action::reveal ? reveal_.text() : copy_.text(); }

// Finds a row's heights in its two remembered widths, or measures them and drops the older
// measurement. When a layout tries 400 and 385 in turn, both are found from the second round on.
// Measuring may leave the static text wrapped at this width, which paintEvent puts right before
// drawing.
const ArchiveList::Fit& ArchiveList::fitFor(Row& row, int width) const {
  if (row.fits[0].width == width) return row.fits[0];
  if (row.fits[1].width == width) return row.fits[1];
  static const int titleLine = QFontMetrics(titleFont()).height();
  static const int lineLine = QFontMetrics(lineFont()).height();
  // The latest measurement moves to the second place before the first is overwritten through the
  // reference below.
  row.fits[1] = row.fits[0];
  Fit& fit = row.fits[0];
  fit.width = width;
  fit.title = row.titleAdvance <= width ? titleLine : wrappedHeight(row.title, titleFont(), width);
  fit.line = row.lineAdvance <= width ? lineLine : wrappedHeight(row.line, lineFont(), width);
  return fit;
}

// Const, and working on mutable fields, so any geometry question can bring the layout up to date
// first. With a title of 20, a line of 14 and buttons of 32, a row takes 18 + 20 + 2 + 14 + 2 + 32
// = 88, and the second row starts at 88.
void ArchiveList::layoutFor(int width) const {
  if (width == layoutWidth_ && !dirty_) return;
  // Buttons 80 and 60 wide need 80 + 8 + 60 = 148 to stand side by side. One pixel less stacks
  // them, and two of height 32 then take 32 + 4 + 32 = 68. buttonRect makes the same test and must
  // stay in step.
  const int buttons = revealSize_.width() + kButtonSpacing + copySize_.width() <= width
                          ? std::max(revealSize_.height(), copySize_.height())
                          : revealSize_.height() + kButtonLineSpacing + copySize_.height();
  int top = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    const Fit& fit = fitFor(row, width);
    row.titleHeight = fit.title;
    row.lineHeight = fit.line;
    tops_[i] = top;
    top += kRowTop + row.titleHeight + kGap + row.lineHeight + kGap + buttons;
  }
  tops_[rows_.size()] = top;
  layoutWidth_ = width;
  dirty_ = false;
}

int ArchiveList::heightForWidth(int width) const {
  // The width asked about may differ from the real one and stays as the current layout, which is
  // why the functions below lay out for width() again.
  layoutFor(width);
  return tops_.back();
}

// Before the widget has a width, 400 stands in so that a height can be worked out.
QSize ArchiveList::sizeHint() const { return QSize(width() > 0 ? width() : 400, heightForWidth(width() > 0 ? width() : 400)); }

QSize ArchiveList::minimumSizeHint() const { return QSize(0, 0); }

QRect ArchiveList::titleRect(int row) const {
  // lineRect and buttonRect build on this rectangle, so this call brings the layout up to date for
  // them too. The row must exist; it is not checked.
  layoutFor(width());
  const Row& r = rows_[static_cast<std::size_t>(row)];
  return QRect(0, tops_[static_cast<std::size_t>(row)] + kRowTop, width(), r.titleHeight);
}

QRect ArchiveList::lineRect(int row) const {
  const QRect title = titleRect(row);
  // QRect::bottom() is the last row of pixels inside the rectangle, so 1 is added to get past it.
  return QRect(0, title.bottom() + 1 + kGap, width(), rows_[static_cast<std::size_t>(row)].lineHeight);
}

QRect ArchiveList::buttonRect(int row, Action which) const {
  const int top = lineRect(row).bottom() + 1 + kGap;
  const QRect reveal(QPoint(0, top), revealSize_);
  if (which == Action::reveal) return reveal;
  if (reveal.width() + kButtonSpacing + copySize_.width() <= width())
    return QRect(QPoint(reveal.right() + 1 + kButtonSpacing, top), copySize_);
  return QRect(QPoint(0, reveal.bottom() + 1 + kButtonLineSpacing), copySize_);
}

// Finds the last top at or above y. With tops 0, 88 and 176, y = 88 gives row 1. A y above the
// list gives -1 and one below it gives count(), so callers must check the range.
int ArchiveList::rowAt(int y) const {
  layoutFor(width());
  const auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
  return static_cast<int>(it - tops_.begin()) - 1;
}

// The gaps, the texts and the space beside the buttons give -1.
int ArchiveList::slotAt(QPoint point) const {
  const int row = rowAt(point.y());
  if (row < 0 || row >= count()) return -1;
  if (buttonRect(row, Action::reveal).contains(point)) return row * 2;
  if (buttonRect(row, Action::copy).contains(point)) return row * 2 + 1;
  return -1;
}

void ArchiveList::paintEvent(QPaintEvent* event) {
  if (rows_.empty()) return;
  layoutFor(width());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect exposed = event->rect();
  // Starts at the first exposed row; the loop ends at the first row whose top lies below the
  // exposed area, so a long list costs no more than its visible part.
  const int first = std::max(0, rowAt(exposed.top()));
  const int focused = focusedSlot();
  const QColor ink(theme::kInk), grey(theme::kGrey), blue(kButtonBlue), disabled(kButtonDisabled);
  for (int i = first; i < count() && tops_[static_cast<std::size_t>(i)] <= exposed.bottom(); ++i) {
    Row& row = rows_[static_cast<std::size_t>(i)];
    // A layout asked for at another width may have wrapped the texts there.
    fitText(row.title, row.titleAdvance, width());
    fitText(row.line, row.lineAdvance, width());
    const QRect title = titleRect(i);
    p.setFont(titleFont());
    p.setPen(ink);
    p.drawStaticText(title.topLeft(), row.title);
    p.setFont(lineFont());
    p.setPen(grey);
    p.drawStaticText(lineRect(i).topLeft(), row.line);
    p.setFont(buttonFont());
    for (Action which : {Action::reveal, Action::copy}) {
      const QRect button = buttonRect(i, which);
      // The comparison adds 1 for copy, which gives the button's slot number.
      if (focused == i * 2 + (which == Action::copy)) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(kFocusBackground));
        p.drawRoundedRect(QRectF(button), 10, 10);
      }
      p.setPen(active_ ? blue : disabled);
      p.drawStaticText(button.topLeft() + QPoint(kPadX, kPadY), which == Action::reveal ? reveal_ : copy_);
    }
  }
}

// The one gate for mouse, keys and accessible actions: an inactive list, a row out of range or a
// missing callback makes the press do nothing.
void ArchiveList::press(int row, Action which) {
  if (!active_ || row < 0 || row >= count() || !onAction_) return;
  onAction_(row, which);
}

void ArchiveList::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton && active_ ? slotAt(event->position().toPoint()) : -1;
  if (pressed_ >= 0) {
    // The slot is chosen before focus is taken, so focusInEvent scrolls to and announces the
    // clicked button, not the one focused earlier.
    focusSlot(pressed_);
    setFocus(Qt::MouseFocusReason);
  }
  event->accept();
}

void ArchiveList::mouseReleaseEvent(QMouseEvent* event) {
  const int slot = pressed_;
  // Cleared before the action runs, as the callback may change the list.
  pressed_ = -1;
  // As a push button: a click counts when it ends on the button it began on.
  if (event->button() == Qt::LeftButton && slot >= 0 && slotAt(event->position().toPoint()) == slot)
    press(slot / 2, slot % 2 == 0 ? Action::reveal : Action::copy);
}

void ArchiveList::mouseMoveEvent(QMouseEvent* event) {
  const bool over = active_ && slotAt(event->position().toPoint()) >= 0;
  // The cursor is touched only when the pointer enters or leaves a button, not on every move.
  if (over != (cursor().shape() == Qt::PointingHandCursor)) {
    if (over)
      setCursor(Qt::PointingHandCursor);
    else
      unsetCursor();
  }
}

void ArchiveList::keyPressEvent(QKeyEvent* event) {
  const int slot = focusedSlot();
  // focusedSlot is -1 without focus. In an empty list it can be 0, and press then turns it away.
  if (slot >= 0 && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    press(slot / 2, slot % 2 == 0 ? Action::reveal : Action::copy);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ArchiveList::focusInEvent(QFocusEvent* event) {
  // Tab enters at the first button and Shift+Tab at the last, slot 5 for 3 rows. Other reasons,
  // such as a click or the window becoming active, keep the slot that was set.
  if (event->reason() == Qt::TabFocusReason) focus_ = 0;
  if (event->reason() == Qt::BacktabFocusReason) focus_ = std::max(0, count() * 2 - 1);
  revealSlot(focus_);
  tellFocus(this, focus_);
  QWidget::focusInEvent(event);
}

void ArchiveList::focusOutEvent(QFocusEvent* event) {
  update(buttonRect(focus_ / 2, focus_ % 2 == 0 ? Action::reveal : Action::copy));
  QWidget::focusOutEvent(event);
}

bool ArchiveList::focusNextPrevChild(bool next) {
  // Tab walks the buttons of every row before leaving the list.
  const int to = focus_ + (next ? 1 : -1);
  // Past either end the base class moves the focus to another widget: with 2 rows, Tab from slot 3
  // would give 4 and so leaves.
  if (hasFocus() && active_ && to >= 0 && to < count() * 2) {
    focusSlot(to);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void ArchiveList::focusSlot(int slot) {
  if (slot == focus_ || count() == 0) return;
  const auto rectOf = [this](int s) { return buttonRect(s / 2, s % 2 == 0 ? Action::reveal : Action::copy); };
  // The old button is repainted while focus_ still names it, and the new one after the change, so
  // the highlight moves without painting the whole list.
  if (focus_ < count() * 2) update(rectOf(focus_));
  focus_ = slot;
  update(rectOf(slot));
  revealSlot(slot);
  // Without focus nothing is announced here; focusInEvent does it when the focus arrives.
  if (hasFocus()) tellFocus(this, slot);
}

// Scrolls the nearest enclosing scroll area that has a content widget, and stops there.
void ArchiveList::revealSlot(int slot) {
  if (slot < 0 || slot >= count() * 2) return;
  for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(up);
    if (!area || !area->widget()) continue;
    const QRect button = buttonRect(slot / 2, slot % 2 == 0 ? Action::reveal : Action::copy);
    const QPoint centre = mapTo(area->widget(), button.center());
    // The margins count from the centre, so half the size plus 8 shows the whole button with 8
    // around it: 48 and 24 for one of 80 by 32.
    area->ensureVisible(centre.x(), centre.y(), button.width() / 2 + 8, button.height() / 2 + 8);
    return;
  }
}

}  // namespace orvane
