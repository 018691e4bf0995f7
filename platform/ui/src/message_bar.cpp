/*
 * A coloured strip with an icon glyph, a text and a close button in a row. Content and colours are
 * replaced together through set; the background is only stored there and painted in paintEvent,
 * hence the update. The bar does not hide itself: a click on the button just calls onClose_.
 */
#include "platform/ui/kit.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace platform::ui {

MessageBar::MessageBar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 10, 8);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  text_ = new Label({}, this);
  QFont small = text_->font();
  small.setPixelSize(12);
  text_->setFont(small);
  text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* close = new QToolButton(this);
  close->setText(QStringLiteral("✕"));
  close->setAutoRaise(true);
  close->setFocusPolicy(Qt::StrongFocus);
  close->setAccessibleName(QStringLiteral("Close"));
  close_ = close;
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  row->addWidget(close_, 0, Qt::AlignVCenter);
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
    // The callback is looked up at the click, so it can be set or replaced after construction;
    // when empty, the click does nothing.
    if (onClose_) onClose_();
  });
}

void MessageBar::set(const QString& glyph, const QFont& iconFont, const QString& text, Style style) {
  icon_->setFont(iconFont);
  icon_->setText(glyph);
  // The palette is copied, changed and set back, which leaves the icon's other colours as they
  // were.
  QPalette palette = icon_->palette();
  palette.setColor(QPalette::WindowText, style.icon);
  icon_->setPalette(palette);
  text_->setText(text);
  text_->setColor(style.text);
  background_ = style.background;
  update();
}

QString MessageBar::text() const { return text_->text(); }

void MessageBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
}

}  // namespace platform::ui
