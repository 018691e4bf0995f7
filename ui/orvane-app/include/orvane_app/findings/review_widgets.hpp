#pragma once
// Small building blocks of the findings review: labels that never read their
// text as markup, themed buttons, and icon-font glyphs as button icons.

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "orvane_app/theme.hpp"

namespace orvane {

// Glyphs of the icon font that the review's buttons use.
namespace glyph {
constexpr char32_t kFolderOpen = 0xe2c8;
constexpr char32_t kExpand = 0xe5cf;
constexpr char32_t kCollapse = 0xe5ce;
constexpr char32_t kRemove = 0xe15d;
constexpr char32_t kCleaning = 0xf0ff;
constexpr char32_t kShield = 0xe9e0;
constexpr char32_t kRadar = 0xf04e;
constexpr char32_t kBack = 0xe5c4;
constexpr char32_t kPrevious = 0xe5cb;
constexpr char32_t kNext = 0xe5cc;
constexpr char32_t kCheck = 0xe5ca;
constexpr char32_t kInfo = 0xe88e;
constexpr char32_t kBin = 0xe92e;
constexpr char32_t kSearch = 0xe8b6;
constexpr char32_t kClose = 0xe5cd;
constexpr char32_t kFolder = 0xe2c7;
constexpr char32_t kDropDown = 0xe5c5;
}  // namespace glyph

QIcon glyphIcon(char32_t code, QColor color, int size = 16);
QString glyphText(char32_t code);

// A label whose text is always plain: a file named "<img src=…>" shows as typed.
QLabel* plainLabel(const QString& text, const theme::TextStyle& style, QWidget* parent = nullptr,
                   bool wrap = true);
void applyStyle(QWidget* widget, const theme::TextStyle& style);

enum class ReviewButtonKind { filled, outlined, text };
// A push button styled as the theme's filled, outlined or text button.
QPushButton* themedButton(const QString& label, ReviewButtonKind kind, QWidget* parent = nullptr,
                          char32_t icon = 0, QRgb background = theme::kBrandBlue);

QWidget* divider(QWidget* parent = nullptr);

// Fixed texts are built once but must follow the language: the widget keeps
// the English source of its label (a field's placeholder), and `retranslate` shows each kept source
// again in the current language (upper-cased where it was).
template <class W>
W* keepSource(W* widget, const QString& source, bool upper = false) {
  widget->setProperty("orvaneSource", source);
  widget->setProperty("orvaneUpper", upper);
  return widget;
}
// Re-applies the kept sources of `root` and its children once the language
// differs from the one `shown` holds (which it then records).
void retranslate(QWidget* root, QString& shown);

}  // namespace orvane
