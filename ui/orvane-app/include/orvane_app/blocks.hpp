#pragma once
// The building blocks every page of the window shares: cards, headings,
// information boxes, action cards, responsive rows of cards, empty states,
// glyphs, buttons in the theme's styles and the number formatters of the
// progress texts. Texts given to them are English sources, translated here.

#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "orvane_core/models.hpp"
#include "platform/ui/kit.hpp"

class QLabel;
class QBoxLayout;

namespace orvane {

// Glyphs of the window's icon font (Material Icons code points).
enum class Glyph : char32_t {
  dashboard = 0xe871,
  laptop = 0xe31e,
  photoLibrary = 0xe413,
  film = 0xe02c,
  devices = 0xe1b1,
  history = 0xe889,
  sliders = 0xe429,
  refresh = 0xe5d5,
  info = 0xe88e,
  checkCircle = 0xe86c,
  shield = 0xe9e0,
  search = 0xe8b6,
  play = 0xe037,
  lockOpen = 0xe898,
  lock = 0xe897,
  language = 0xe894,
  help = 0xe8fd,
  pushPin = 0xf10d,
  folder = 0xe2c7,
  folderOpen = 0xe2c8,
  cleaning = 0xf0ff,
  chevron = 0xe5cc,
  openInNew = 0xe89e,
  verifiedUser = 0xe8e8,
  explore = 0xe87a,
  checklist = 0xf0c5,
  restore = 0xe8b3,
  radar = 0xf04e,
  arrowForward = 0xe5c8,
  circle = 0xe836,
  close = 0xe5cd,
};

QString glyphText(Glyph glyph);
// The icon font alone: a text font first would draw its own glyphs at the
// icon font's private-use code points (Inter has some).
QFont glyphFont(double size);
// A glyph of the icon font drawn as an icon (defined with the findings
// review's building blocks, which use it too).
QIcon glyphIcon(char32_t code, QColor color, int size);
// The property a button's icon glyph is kept under, for the window's checks.
inline constexpr const char* kGlyphProperty = "orvaneGlyph";
// A glyph in a colour at a size.
QLabel* glyphLabel(Glyph glyph, double size, QColor color, QWidget* parent = nullptr);

// A label in a font size, weight and colour, word-wrapped when asked.
QLabel* textLabel(double size, int weight, QColor color, bool wrap = true, QWidget* parent = nullptr);
// A progress bar `height` tall in the colour scheme's progress colours.
platform::ui::ProgressLine* progressLine(int height, QWidget* parent);

// Buttons in the theme's three styles; `glyph` is optional and drawn as the
// button's icon, in the colour of its label.
enum class ButtonKind { filled, outlined, text, danger };
QPushButton* themedButton(ButtonKind kind, QWidget* parent = nullptr);
void setButton(QPushButton* button, const QString& translatedText, std::optional<Glyph> glyph = std::nullopt);

// The window's card: corner radius 20, white or the pale blue hero gradient,
// a light 1 px border or a 1.5 px border of `borderColor`.
platform::ui::Card* makeCard(QWidget* parent = nullptr, bool gradient = false, int padding = 24,
                             std::optional<QColor> borderColor = std::nullopt);

// Eyebrow, title and description with an optional action button: the title
// is 36 pt from 500 of width, 28 below; the action stands beside the title
// from 650, under the description below.
class Heading : public QWidget {
 public:
  explicit Heading(QWidget* parent = nullptr);
  void set(const QString& eyebrow, const QString& title, const QString& description);
  void setAction(QWidget* action);
  bool actionBesideTitle() const { return beside_; }
  QLabel* title() const { return title_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange(int width);
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* description_;
  QWidget* action_ = nullptr;
  QBoxLayout* titleRow_;
  QBoxLayout* column_;
  bool beside_ = true;
  bool large_ = true;
};

// A pale blue box with a glyph, a title, a text and an optional action.
class InfoBox : public QWidget {
 public:
  InfoBox(Glyph glyph, QWidget* parent = nullptr);
  void set(const QString& title, const QString& text);
  void setAction(QWidget* action);
  QString titleText() const;
  QString bodyText() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* title_;
  QLabel* text_;
  QBoxLayout* column_;
};

// A card with a glyph tile, a title, a text and a text button with an arrow.
// A primary card's button is disabled while the controller is busy.
class ActionCard : public platform::ui::Card {
 public:
  ActionCard(Glyph glyph, bool primary, std::function<void()> onPressed, QWidget* parent = nullptr);
  void set(const QString& title, const QString& text, const QString& buttonLabel, bool busy);
  QPushButton* button() const { return button_; }

 private:
  QLabel* title_;
  QLabel* text_;
  QPushButton* button_;
  bool primary_;
};

// A row of equal cards from 720 of width (14 between them), else a column
// with 12 after every card.
class ResponsiveCards : public QWidget {
 public:
  explicit ResponsiveCards(std::vector<QWidget*> cards, QWidget* parent = nullptr);
  bool isRow() const { return row_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int place(int width, bool apply) const;
  void arrange(int width);
  std::vector<QWidget*> cards_;
  bool row_ = true;
};

// A card with a centred glyph in a pale circle, a title and an explanation.
class EmptyState : public platform::ui::Card {
 public:
  EmptyState(Glyph glyph, QWidget* parent = nullptr);
  void set(const QString& title, const QString& text);

 private:
  QLabel* title_;
  QLabel* text_;
};

// The decimal text of `n` with a comma between groups of three digits.
QString formatCount(std::int64_t n);
// 59s, 1m 00s, 61m 01s.
QString formatElapsed(std::int64_t seconds);
// A fraction as a whole percentage, halves away from zero.
std::int64_t roundedPercent(double fraction);

// Whether a map value is exactly true, or exactly false.
bool isTrue(const Value* value);
bool isFalse(const Value* value);
// A map value as text when it is a string, else none.
std::optional<QString> stringValue(const Value* value);

// Replaces a label's text only when it changed (keeps layouts quiet).
void setText(QLabel* label, const QString& text);

}  // namespace orvane
