/*
 * Offers the app language in two forms, a combo box and a pill-shaped button with a menu, both
 * filled from the same list of languages. Each reports the user's choice through a callback, where
 * an empty optional stands for following the system; neither stores or applies the language
 * itself. A code that is not in the list is treated as no choice at all.
 */
#include "orvane_app/language_controls.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QPainter>

namespace orvane {
namespace {

// The match is exact, case included: where the list holds "de", "DE" is not supported.
bool supported(const std::optional<QString>& code) {
  if (!code) return false;
  for (const auto& language : OrvaneStrings::languageNames()) {
    if (*code == QLatin1String(language.code)) return true;
  }
  return false;
}

constexpr char32_t kGlobe = 0xe894;
constexpr char32_t kExpand = 0xe5cf;

QString glyph(char32_t code) { return QString::fromUcs4(&code, 1); }

}  // namespace

// A supported "de" gives "DE"; no choice or an unknown code gives "Auto".
QString languagePillText(const std::optional<QString>& chosen) {
  // "Auto" is never translated; nor are the codes.
  return supported(chosen) ? chosen->toUpper() : QStringLiteral("Auto");
}

LanguagePicker::LanguagePicker(std::optional<QString> chosen, LanguageCallback onChoose, QWidget* parent)
    : QComboBox(parent) {
  setMaximumWidth(230);
  setAccessibleName(orvane::tr(QStringLiteral("App language")));
  addItem(orvane::tr(QStringLiteral("System language")), QStringLiteral("system"));
  // Language names are shown as each language writes itself.
  for (const auto& language : OrvaneStrings::languageNames()) {
    addItem(QString::fromUtf8(language.name), QString::fromLatin1(language.code));
  }
  // The items come from the list that supported() checks, so findData has a match to find. Index 0
  // is the system entry, which must therefore stay first.
  setCurrentIndex(supported(chosen) ? findData(*chosen) : 0);
  // activated fires for the user's choices only, so the setCurrentIndex above does not call back.
  QObject::connect(this, &QComboBox::activated, this, [this, onChoose = std::move(onChoose)](int index) {
    const QString code = itemData(index).toString();
    if (onChoose) onChoose(code == u"system" ? std::nullopt : std::optional<QString>(code));
  });
}

// An unsupported code is dropped here, so the pill reads "Auto" and the system entry is the one
// checked.
LanguageMenuButton::LanguageMenuButton(std::optional<QString> chosen, LanguageCallback onChoose, QWidget* parent)
    : QToolButton(parent), chosen_(supported(chosen) ? chosen : std::nullopt), onChoose_(std::move(onChoose)),
      menu_(new QMenu(this)) {
  setToolTip(orvane::tr(QStringLiteral("App language")));
  setAccessibleName(orvane::tr(QStringLiteral("App language")));
  setCursor(Qt::PointingHandCursor);
  menu_->setMinimumWidth(200);
  menu_->setMaximumHeight(420);
  menu_->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; }"));
  auto add = [this](const QString& text, std::optional<QString> code) {
    // In a menu text a lone & would mark a shortcut key and vanish from the name.
    QAction* action = menu_->addAction(platform::ui::escapeMnemonics(text));
    action->setCheckable(true);
    action->setChecked(code == chosen_);
    QObject::connect(action, &QAction::triggered, this, [this, code] {
      if (onChoose_) onChoose_(code);
    });
  };
  add(orvane::tr(QStringLiteral("System language")), std::nullopt);
  for (const auto& language : OrvaneStrings::languageNames()) {
    add(QString::fromUtf8(language.name), QString::fromLatin1(language.code));
  }
  // Opens the menu at the button's lower left corner; popup returns at once, without waiting for a
  // choice.
  QObject::connect(this, &QToolButton::clicked, this, [this] { menu_->popup(mapToGlobal(QPoint(0, height()))); });
}

QString LanguageMenuButton::pillText() const { return languagePillText(chosen_); }

QSize LanguageMenuButton::sizeHint() const {
  const QFontMetrics metrics(themeFont(12, 600));
  // Left space, globe, gap, text, gap, arrow, right space: a text 30 wide gives 90. The paint code
  // steps through the same figures, so change both together.
  return QSize(10 + 16 + 6 + metrics.horizontalAdvance(pillText()) + 4 + 16 + 8, 32);
}

void LanguageMenuButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgba(theme::kOutlineBorder), 1));
  painter.setBrush(underMouse() ? QColor::fromRgba(theme::kTextFieldFill) : QColor(Qt::white));
  // Half a pixel inwards keeps the 1 wide outline inside the widget. At height 32 the box is 31
  // tall and its ends have a radius of 15.5.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  QFont icons(QString::fromLatin1(theme::kIconFontFamily));
  icons.setPixelSize(16);
  const QFont text = themeFont(12, 600);
  const QFontMetrics metrics(text);
  double x = 10;
  painter.setPen(QColor::fromRgba(theme::kInk));
  painter.setFont(icons);
  painter.drawText(QRectF(x, 0, 16, height()), Qt::AlignCenter, glyph(kGlobe));
  x += 16 + 6;
  painter.setFont(text);
  const int textWidth = metrics.horizontalAdvance(pillText());
  painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, pillText());
  x += textWidth + 4;
  painter.setFont(icons);
  painter.setPen(QColor::fromRgba(theme::kGrey));
  painter.drawText(QRectF(x, 0, 16, height()), Qt::AlignCenter, glyph(kExpand));
}

}  // namespace orvane
