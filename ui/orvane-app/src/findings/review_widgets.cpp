/*
 * Builds small themed widgets and icons, and later puts texts of widgets already made into the
 * current language. The widgets made here belong to the parent passed in. Retranslation keeps no
 * list of them: it walks a widget tree and finds its work through dynamic properties that hold the
 * source text.
 */
#include "orvane_app/findings/review_widgets.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

namespace orvane {

QString glyphText(char32_t code) { return QString::fromUcs4(&code, 1); }

QIcon glyphIcon(char32_t code, QColor color, int size) {
  // Twice the pixels at a ratio of 2 keeps the glyph sharp on dense screens: size 18 gives a 36 by
  // 36 pixmap, while the drawing below still works in an 18 by 18 box.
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
  // Labels take their colour from WindowText and input fields from Text, so both roles are set.
  palette.setColor(QPalette::WindowText, QColor::fromRgba(style.color));
  palette.setColor(QPalette::Text, QColor::fromRgba(style.color));
  widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, const theme::TextStyle& style, QWidget* parent, bool wrap) {
  auto* label = new QLabel(parent);
  // Set before the text, so that markup in it shows as typed instead of being guessed to be rich
  // text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(wrap);
  applyStyle(label, style);
  return label;
}

QPushButton* themedButton(const QString& label, ReviewButtonKind kind, QWidget* parent, char32_t icon, QRgb background) {
  auto* button = new QPushButton(platform::ui::escapeMnemonics(label), parent);
  button->setFont(themeFont(13, 600));
  button->setCursor(Qt::PointingHandCursor);
  // name() gives #rrggbb, so alpha in the background is dropped. The filled kind alone uses this
  // colour.
  const QString bg = QColor::fromRgba(background).name();
  QRgb foreground = theme::kBrandBlue;
  switch (kind) {
    case ReviewButtonKind::filled:
      foreground = 0xFFFFFFFF;
      button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:14px;"
                                           "padding:10px 22px;}QPushButton:disabled{background:#C9D3E0;color:#F4F7FC;}")
                                .arg(bg));
      break;
    case ReviewButtonKind::outlined:
      foreground = theme::kInk;
      button->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:#0A0F1F;border:1px solid #DCE4EF;"
                                           "border-radius:14px;padding:9px 18px;}QPushButton:disabled{color:#A0A8B4;}"));
      break;
    case ReviewButtonKind::text:
      button->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:#007AFF;border:none;"
                                           "padding:6px 8px;}QPushButton:disabled{color:#A0A8B4;}"));
      break;
  }
  // A code of 0 means no icon.
  if (icon) button->setIcon(glyphIcon(icon, QColor::fromRgba(foreground)));
  return button;
}

void retranslate(QWidget* root, QString& shown) {
  const QString language = OrvaneStrings::current();
  // The caller keeps `shown` between calls: while the language is unchanged, the tree is not
  // walked.
  if (language == shown) return;
  shown = language;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren leaves out the root itself, which may carry a source text too.
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    const QVariant source = widget->property("orvaneSource");
    // Widgets without a source text, such as those showing user data, keep what they show.
    if (!source.isValid()) continue;
    QString text = orvane::tr(source.toString());
    if (widget->property("orvaneUpper").toBool()) text = text.toUpper();
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(platform::ui::escapeMnemonics(text));
    else if (auto* field = qobject_cast<QLineEdit*>(widget)) field->setPlaceholderText(text);
  }
}

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // A plain QWidget does not fill its background by default, so the palette colour would not show
  // without this.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(theme::kDivider));
  line->setPalette(palette);
  return line;
}

}  // namespace orvane
