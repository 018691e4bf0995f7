/*
 * Supplies the building blocks the app's screens are made of: themed labels, buttons and cards, a
 * few composite widgets, readers for loosely typed values and number formatters. The composite
 * widgets create their children once in the constructor, and their set methods then take
 * untranslated text, translate it and write it through setText, so they can be called again after
 * each change of state or language. setButton differs in that it expects text already translated.
 * Heading and ResponsiveCards also rearrange themselves by width, from their resize events.
 */
#include "orvane_app/blocks.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>

#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane {
namespace {

// The QColor constructor that takes a QRgb ignores the alpha byte and gives an opaque colour.
// Where transparency matters the code calls QColor::fromRgba instead.
constexpr QRgb kPaleBlue = 0xFFEFF5FF;
constexpr QRgb kCardBorder = 0xFFE3E9F2;
// Dynamic property that themedButton writes and labelColor reads, so a plain QPushButton can carry
// its kind without a subclass.
constexpr const char* kKindProperty = "orvaneButtonKind";

// The colour of a button's label, which its icon takes: the style sheet's
// for a themed button, the palette's for any other.
QColor labelColor(const QPushButton* button) {
  const QVariant kind = button->property(kKindProperty);
  if (!kind.isValid()) return button->palette().color(QPalette::ButtonText);
  // These colours repeat the ones in themedButton's style sheets, because a style sheet colour
  // cannot be read back from the palette. Change both together, or icon and label will differ.
  switch (static_cast<ButtonKind>(kind.toInt())) {
    case ButtonKind::filled:
    case ButtonKind::danger: return Qt::white;
    case ButtonKind::outlined: return QColor(0xFF0A0F1F);
    case ButtonKind::text: return QColor::fromRgba(theme::kScheme.primary);
  }
  return button->palette().color(QPalette::ButtonText);
}

void setColor(QWidget* w, QColor color) {
  QPalette palette = w->palette();
  // Labels paint their text with WindowText and buttons with ButtonText; setting both lets one
  // helper serve either.
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  w->setPalette(palette);
}

}  // namespace

QString glyphText(Glyph glyph) {
  const char32_t code = static_cast<char32_t>(glyph);
  // Converting from UCS-4 also covers code points above 0xFFFF, which become a surrogate pair of
  // two QChars.
  return QString::fromUcs4(&code, 1);
}

QFont glyphFont(double size) {
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  // Qt rejects pixel sizes of zero or less, so the rounded size is held at 1 or more: 21.5 gives
  // 22, and 0.3 gives 1 rather than 0.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return font;
}

QLabel* glyphLabel(Glyph glyph, double size, QColor color, QWidget* parent) {
  auto* label = new QLabel(glyphText(glyph), parent);
  label->setFont(glyphFont(size));
  setColor(label, color);
  label->setAccessibleName(QString());
  return label;
}

platform::ui::ProgressLine* progressLine(int height, QWidget* parent) {
  auto* bar = new platform::ui::ProgressLine(height, parent);
  bar->setColors(QColor::fromRgba(theme::kScheme.primary), QColor::fromRgba(theme::kScheme.secondaryContainer));
  return bar;
}

QLabel* textLabel(double size, int weight, QColor color, bool wrap, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFont(themeFont(size, weight));
  setColor(label, color);
  label->setWordWrap(wrap);
  // Plain text keeps characters such as < in names or messages from being taken as rich text
  // markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* themedButton(ButtonKind kind, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(themeFont(13, 600));
  // Disabled states and the text button's colours are the scheme's, as the
  // theme names only the enabled filled and outlined buttons.
  const QString disabledContent = theme::css(theme::kDisabledContent);
  const QString disabledContainer = theme::css(theme::kDisabledContainer);
  QString sheet;
  // Each sheet states its colours for the normal, disabled and focused states, since a button
  // styled this way no longer takes them from the palette. The arguments fill the numbered places
  // in order: for a filled button, %1 is the background, %2 the disabled background and %3 the
  // disabled label.
  switch (kind) {
    case ButtonKind::filled:
    case ButtonKind::danger:
      sheet = QStringLiteral(
                  "QPushButton { background: %1; color: white; border: none; border-radius: 14px; padding: 12px 22px; }"
                  "QPushButton:disabled { background: %2; color: %3; }"
                  "QPushButton:focus { border: 2px solid #0A0F1F; }")
                  .arg(kind == ButtonKind::filled ? QStringLiteral("#007AFF") : QStringLiteral("#B84040"),
                       disabledContainer, disabledContent);
      break;
    case ButtonKind::outlined:
      sheet = QStringLiteral(
                  "QPushButton { background: transparent; color: #0A0F1F; border: 1px solid #DCE4EF; border-radius: 14px; "
                  "padding: 11px 18px; }"
                  "QPushButton:disabled { color: %1; }"
                  "QPushButton:focus { border: 2px solid #007AFF; }")
                  .arg(disabledContent);
      break;
    case ButtonKind::text:
      sheet = QStringLiteral(
                  "QPushButton { background: transparent; color: %1; border: none; border-radius: 10px; padding: 8px 10px; }"
                  "QPushButton:disabled { color: %2; }"
                  "QPushButton:focus { background: %3; }")
                  .arg(theme::css(theme::kScheme.primary), disabledContent,
                       theme::css(theme::withOpacity(theme::kScheme.primary, 0.10)));
      break;
  }
  button->setStyleSheet(sheet);
  // Must be set before setButton draws an icon, because labelColor looks the kind up at that
  // moment.
  button->setProperty(kKindProperty, static_cast<int>(kind));
  return button;
}

void setButton(QPushButton* button, const QString& translatedText, std::optional<Glyph> glyph) {
  // Escaping keeps an ampersand in a translation visible instead of turning the next letter into a
  // shortcut. The accessible name below takes the unescaped words.
  const QString shown = platform::ui::escapeMnemonics(translatedText);
  if (button->text() != shown) button->setText(shown);
  const QVariant code = glyph ? QVariant(static_cast<uint>(*glyph)) : QVariant();
  // The icon is drawn again only when the glyph changes, so its colour stays the one found at that
  // time. A button that never had a glyph returns an invalid variant, equal to the one for no
  // glyph, and nothing is touched.
  if (button->property(kGlyphProperty) != code) {
    button->setProperty(kGlyphProperty, code);
    button->setIcon(glyph ? glyphIcon(static_cast<char32_t>(*glyph), labelColor(button), 16) : QIcon());
    if (glyph) button->setIconSize(QSize(16, 16));
  }
  button->setAccessibleName(translatedText);
}

platform::ui::Card* makeCard(QWidget* parent, bool gradient, int padding, std::optional<QColor> borderColor) {
  auto* card = new platform::ui::Card(parent);
  card->setRadius(20);
  card->setPadding(padding);
  if (gradient) card->setGradient(QColor(0xFFEAF3FF), QColor(0xFFF8FBFF));
  // A caller's border colour also gets a thicker line, 1.5 against 1 for the default.
  if (borderColor)
    card->setBorder(*borderColor, 1.5);
  else
    card->setBorder(QColor(kCardBorder), 1);
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return card;
}

// A null pointer or a value that is not a boolean makes both isTrue and isFalse return false, so
// one is not the negation of the other.
bool isTrue(const Value* value) { return value && value->get_bool() && *value->get_bool(); }
bool isFalse(const Value* value) { return value && value->get_bool() && !*value->get_bool(); }
std::optional<QString> stringValue(const Value* value) {
  // Null and non-string values give nullopt, while an empty string comes back as a present value;
  // callers that need text must test for both.
  if (!value || !value->get_string()) return std::nullopt;
  return QString::fromStdString(*value->get_string());
}

void setText(QLabel* label, const QString& text) {
  // Writing only on a difference spares the layout a new pass each time a sync repeats the same
  // words.
  if (label->text() != text) label->setText(text);
}

// ---- heading ---------------------------------------------------------------------

Heading::Heading(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 24);
  column_->setSpacing(6);
  eyebrow_ = textLabel(12, 700, QColor(theme::kBrandBlue), false, this);
  QFont eyebrowFont = eyebrow_->font();
  eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  eyebrow_->setFont(eyebrowFont);
  title_ = textLabel(36, 700, QColor(theme::kInk), true, this);
  title_->setFont(themeFont(theme::kHeadlineLarge.size, 700, theme::kHeadlineLarge.letterSpacing));
  description_ = textLabel(15, 400, QColor(theme::kGrey), true, this);
  titleRow_ = new QHBoxLayout();
  titleRow_->setSpacing(16);
  titleRow_->addWidget(title_, 1);
  column_->addWidget(eyebrow_);
  column_->addLayout(titleRow_);
  column_->addWidget(description_);
}

void Heading::set(const QString& eyebrow, const QString& title, const QString& description) {
  // Translation comes before the upper-casing, so the lookup sees the text as the caller wrote it.
  setText(eyebrow_, orvane::tr(eyebrow).toUpper());
  setText(title_, orvane::tr(title));
  setText(description_, orvane::tr(description));
}

void Heading::setAction(QWidget* action) {
  action_ = action;
  action_->setParent(this);
  beside_ = !beside_;  // force the arrangement
  arrange(width() > 0 ? width() : 1000);
}

void Heading::arrange(int width) {
  // Two widths decide the look separately: from 500 the title takes the large headline style, and
  // from 650 the action stands beside it. At 600 the title is therefore large while the action
  // sits under the description.
  const bool large = width >= 500;
  if (large != large_) {
    large_ = large;
    const theme::TextStyle& style = large ? theme::kHeadlineLarge : theme::kHeadlineMedium;
    title_->setFont(themeFont(style.size, 700, style.letterSpacing));
  }
  if (!action_) return;
  const bool beside = width >= 650;
  if (beside == beside_) return;
  beside_ = beside;
  // The action may be in either layout, so it is taken out of both; removing a widget that a
  // layout does not hold changes nothing.
  titleRow_->removeWidget(action_);
  column_->removeWidget(action_);
  if (beside)
    titleRow_->addWidget(action_, 0, Qt::AlignRight | Qt::AlignVCenter);
  else
    column_->addWidget(action_, 0, Qt::AlignLeft);
}

void Heading::resizeEvent(QResizeEvent* event) {
  arrange(event->size().width());
  QWidget::resizeEvent(event);
}

// ---- information box -------------------------------------------------------------

InfoBox::InfoBox(Glyph glyph, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  // This bottom margin is the gap to whatever follows the box. paintEvent leaves the same 12
  // pixels unpainted, so the two numbers must change together.
  outer->setContentsMargins(0, 0, 0, 12);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  row->addWidget(glyphLabel(glyph, 20, QColor(theme::kBrandBlue), this), 0, Qt::AlignTop);
  column_ = new QVBoxLayout();
  column_->setSpacing(4);
  title_ = textLabel(13, 600, QColor(theme::kInk), true, this);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  column_->addWidget(title_);
  column_->addWidget(text_);
  row->addLayout(column_, 1);
  outer->addLayout(row);
}

void InfoBox::set(const QString& title, const QString& text) {
  setText(title_, orvane::tr(title));
  setText(text_, orvane::tr(text));
}

void InfoBox::setAction(QWidget* action) { column_->addWidget(action, 0, Qt::AlignLeft); }
QString InfoBox::titleText() const { return title_->text(); }
QString InfoBox::bodyText() const { return text_->text(); }

void InfoBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(kPaleBlue));
  // Stops the background 12 pixels above the widget's bottom edge, where the outer margin begins.
  p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -12), 14, 14);
}

// ---- action card -----------------------------------------------------------------

ActionCard::ActionCard(Glyph glyph, bool primary, std::function<void()> onPressed, QWidget* parent)
    : Card(parent), primary_(primary) {
  setRadius(20);
  setBorder(QColor(kCardBorder), 1);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* tile = new QLabel(glyphText(glyph), this);
  tile->setFont(glyphFont(22));
  tile->setAlignment(Qt::AlignCenter);
  tile->setFixedSize(44, 44);
  tile->setStyleSheet(QStringLiteral("QLabel { background: %1; color: #007AFF; border-radius: 12px; }")
                          .arg(primary ? QStringLiteral("#EFF5FF") : QStringLiteral("#F1F4F8")));
  title_ = textLabel(16, 600, QColor(theme::kInk), true, this);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  button_ = themedButton(ButtonKind::text, this);
  body()->setSpacing(10);
  body()->addWidget(tile, 0, Qt::AlignLeft);
  body()->addWidget(title_);
  body()->addWidget(text_);
  body()->addWidget(button_, 0, Qt::AlignLeft);
  // The click calls onPressed without testing it, so the caller must pass a function that is not
  // empty.
  QObject::connect(button_, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
}

void ActionCard::set(const QString& title, const QString& text, const QString& buttonLabel, bool busy) {
  setText(title_, orvane::tr(title));
  setText(text_, orvane::tr(text));
  const QString label = orvane::tr(buttonLabel);
  // The arrow is added after escaping and left out of the accessible name, so a screen reader gets
  // the label alone.
  const QString shown = platform::ui::escapeMnemonics(label) + QStringLiteral("  →");
  if (button_->text() != shown) button_->setText(shown);
  button_->setAccessibleName(label);
  // Being busy disables the button of a primary card; other cards stay usable.
  button_->setEnabled(!(primary_ && busy));
}

// ---- responsive cards ------------------------------------------------------------

ResponsiveCards::ResponsiveCards(std::vector<QWidget*> cards, QWidget* parent) : QWidget(parent), cards_(std::move(cards)) {
  for (QWidget* card : cards_) card->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Wrapped text makes a card taller as it gets narrower, so the parent layout has to ask for the
  // height at a given width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

namespace {
int cardHeight(const QWidget* card, int width) {
  // A card with no height for the width, or a negative one, falls back to its size hint.
  const int h = card->hasHeightForWidth() ? card->heightForWidth(width) : -1;
  return h >= 0 ? h : card->sizeHint().height();
}
}  // namespace

// Measures the arrangement and, when apply is true, also moves the cards. Sharing one routine
// keeps the height promised to the layout equal to the space the cards then take.
int ResponsiveCards::place(int width, bool apply) const {
  const int n = static_cast<int>(cards_.size());
  if (n == 0) return 0;
  if (width >= 720) {
    // Integer division leaves spare pixels at the right edge: three cards in 720 get (720 - 28) /
    // 3 = 230 each, at x 0, 244 and 488, and end at 718.
    const int each = (width - 14 * (n - 1)) / n;
    int height = 0;
    for (const QWidget* card : cards_) height = std::max(height, cardHeight(card, each));
    if (apply) {
      int x = 0;
      for (QWidget* card : cards_) {
        // Each card keeps its own height, so cards in a row may end at different levels; the
        // tallest one sets the height of the box.
        card->setGeometry(x, 0, each, cardHeight(card, each));
        x += each + 14;
      }
    }
    return height;
  }
  int y = 0;
  for (QWidget* card : cards_) {
    const int h = cardHeight(card, width);
    if (apply) card->setGeometry(0, y, width, h);
    // The gap is added after the last card too: two cards of 100 in a column need 224, not 212.
    y += h + 12;
  }
  return y;
}

int ResponsiveCards::heightForWidth(int width) const { return place(width, false); }
// The height at the width it has: the vertical policy is fixed, so the
// layout holds the box to this height, which a column needs in full.
QSize ResponsiveCards::sizeHint() const { return {720, place(width() > 0 ? width() : 720, false)}; }
// The zero height has no effect under the fixed vertical policy, which takes the height from
// sizeHint; the width may shrink to 200.
QSize ResponsiveCards::minimumSizeHint() const { return {200, 0}; }

void ResponsiveCards::resizeEvent(QResizeEvent* event) { arrange(event->size().width()); }

bool ResponsiveCards::event(QEvent* event) {
  // A card's new words (a change of language) change its height, and the
  // cards are placed by hand: place them again at the width they have now.
  // Showing covers changes made while hidden, as at start-up.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) arrange(width());
  return QWidget::event(event);
}

void ResponsiveCards::arrange(int width) {
  row_ = width >= 720;
  place(width, true);
  // A change of arrangement or of a card changes the height this box needs.
  if (heightForWidth(width) != height()) updateGeometry();
}

// ---- empty state -----------------------------------------------------------------

EmptyState::EmptyState(Glyph glyph, QWidget* parent) : Card(parent) {
  setRadius(20);
  setBorder(QColor(kCardBorder), 1);
  auto* circle = new QLabel(glyphText(glyph), this);
  circle->setFont(glyphFont(30));
  circle->setAlignment(Qt::AlignCenter);
  circle->setFixedSize(64, 64);
  // The radius is half of the fixed 64 pixel side, which turns the square into a circle.
  circle->setStyleSheet(QStringLiteral("QLabel { background: #EFF5FF; color: #007AFF; border-radius: 32px; }"));
  title_ = textLabel(18, 600, QColor(theme::kInk), true, this);
  title_->setAlignment(Qt::AlignCenter);
  text_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  text_->setAlignment(Qt::AlignCenter);
  body()->setSpacing(10);
  body()->addWidget(circle, 0, Qt::AlignHCenter);
  body()->addWidget(title_);
  body()->addWidget(text_);
}

void EmptyState::set(const QString& title, const QString& text) {
  setText(title_, orvane::tr(title));
  setText(text_, orvane::tr(text));
}

// ---- formatters ------------------------------------------------------------------

QString formatCount(std::int64_t n) {
  // Grouping works on the printed digits, so the smallest 64-bit value needs no negation that
  // would overflow. For -1234567 the sign is copied first, then a comma follows each digit with 6
  // or 3 digits left after it, giving -1,234,567.
  const QString digits = QString::number(n);
  QString out;
  const int start = digits.startsWith(u'-') ? 1 : 0;
  out += digits.left(start);
  const int length = static_cast<int>(digits.size()) - start;
  for (int i = 0; i < length; ++i) {
    out += digits[start + i];
    const int after = length - i - 1;
    if (after > 0 && after % 3 == 0) out += u',';
  }
  return out;
}

QString formatElapsed(std::int64_t seconds) {
  // Below a minute the seconds stand alone, as in 59s. Above it they are padded to two digits and
  // minutes are not split into hours: 3725 gives 62m 05s.
  if (seconds < 60) return QString::number(seconds) + u's';
  return QString::number(seconds / 60) + QStringLiteral("m ") + QStringLiteral("%1").arg(seconds % 60, 2, 10, QChar(u'0')) + u's';
}

// Halves round away from zero, so 0.125 gives 13, and the result is not held within 0 to 100.
std::int64_t roundedPercent(double fraction) { return static_cast<std::int64_t>(std::llround(fraction * 100)); }

}  // namespace orvane
