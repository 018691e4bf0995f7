#include "orvane_app/findings/review_widgets.hpp"

#include "orvane_app/controls.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>

namespace orvane {

QString glyphText(char32_t code) { return QString::fromUcs4(&code, 1); }

QIcon glyphIcon(char32_t code, QColor color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  font.setPixelSize(size);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, glyphText(code));
  painter.end();
  return QIcon(pixmap);
}

void applyStyle(QWidget* widget, const theme::TextStyle& style) {
  widget->setFont(themeFont(style.size, style.weight, style.letterSpacing));
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(style.color));
  palette.setColor(QPalette::Text, QColor::fromRgba(style.color));
  widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, const theme::TextStyle& style, QWidget* parent, bool wrap) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(wrap);
  applyStyle(label, style);
  return label;
}

ElidedLabel::ElidedLabel(QString text, const theme::TextStyle& style, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), color_(QColor::fromRgba(style.color)) {
  setFont(themeFont(style.size, style.weight, style.letterSpacing));
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

void ElidedLabel::setColor(QColor color) {
  color_ = color;
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_);
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent)
    : QLayout(parent), hSpace_(horizontalSpacing), vSpace_(verticalSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

QSize FlowLayout::sizeHint() const {
  int width = 0, height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += item->sizeHint().width() + (width ? hSpace_ : 0);
    height = std::max(height, item->sizeHint().height());
  }
  return {width, height};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
  // Lines of items first, so a right-aligned line can be shifted as a whole.
  struct Line {
    std::vector<QLayoutItem*> items;
    int width = 0;
    int height = 0;
  };
  std::vector<Line> lines(1);
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
    Line* line = &lines.back();
    if (!line->items.empty() && line->width + hSpace_ + hint.width() > rect.width()) {
      lines.emplace_back();
      line = &lines.back();
    }
    line->width += (line->items.empty() ? 0 : hSpace_) + hint.width();
    line->height = std::max(line->height, item->hasHeightForWidth() ? item->heightForWidth(hint.width()) : hint.height());
    line->items.push_back(item);
  }
  int y = rect.y();
  for (const Line& line : lines) {
    if (line.items.empty()) continue;
    int x = right_ ? rect.right() + 1 - line.width : rect.x();
    for (QLayoutItem* item : line.items) {
      const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
      const int h = item->hasHeightForWidth() ? item->heightForWidth(hint.width()) : hint.height();
      if (apply) item->setGeometry(QRect(QPoint(x, y + (line.height - h) / 2), QSize(hint.width(), h)));
      x += hint.width() + hSpace_;
    }
    y += line.height + vSpace_;
  }
  return std::max(0, y - vSpace_ - rect.y());
}

QPushButton* themedButton(const QString& label, ButtonKind kind, QWidget* parent, char32_t icon, QRgb background) {
  auto* button = new QPushButton(label, parent);
  button->setFont(themeFont(13, 600));
  button->setCursor(Qt::PointingHandCursor);
  const QString bg = QColor::fromRgba(background).name();
  QRgb foreground = theme::kBrandBlue;
  switch (kind) {
    case ButtonKind::filled:
      foreground = 0xFFFFFFFF;
      button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:14px;"
                                           "padding:10px 22px;}QPushButton:disabled{background:#C9D3E0;color:#F4F7FC;}")
                                .arg(bg));
      break;
    case ButtonKind::outlined:
      foreground = theme::kInk;
      button->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:#0A0F1F;border:1px solid #DCE4EF;"
                                           "border-radius:14px;padding:9px 18px;}QPushButton:disabled{color:#A0A8B4;}"));
      break;
    case ButtonKind::text:
      button->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:#007AFF;border:none;"
                                           "padding:6px 8px;}QPushButton:disabled{color:#A0A8B4;}"));
      break;
  }
  if (icon) button->setIcon(glyphIcon(icon, QColor::fromRgba(foreground)));
  return button;
}

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(theme::kDivider));
  line->setPalette(palette);
  return line;
}

}  // namespace orvane
