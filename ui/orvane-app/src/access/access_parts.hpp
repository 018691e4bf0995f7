#pragma once
// Pieces the scan-access page and the advanced set-up share.

#include <QColor>
#include <QPushButton>
#include <QString>

#include "orvane_app/blocks.hpp"
#include "orvane_core/models.hpp"

class QBoxLayout;
class QLabel;
class QWidget;

namespace orvane {
class OrvaneController;
}

namespace orvane::access {

// Glyphs beyond the window's common set (Material Icons code points).
constexpr Glyph kBack = static_cast<Glyph>(0xe5c4);
constexpr Glyph kDots = static_cast<Glyph>(0xe5d3);
constexpr Glyph kCheck = static_cast<Glyph>(0xe86c);
constexpr Glyph kRemove = static_cast<Glyph>(0xe15d);
constexpr Glyph kRadioOn = static_cast<Glyph>(0xe837);
constexpr Glyph kRadioOff = static_cast<Glyph>(0xe836);
constexpr Glyph kQuestion = static_cast<Glyph>(0xe8fd);

constexpr QRgb kGreen = 0xFF15803D;
constexpr QRgb kAmber = 0xFFD97706;
constexpr QRgb kPaleBlue = 0xFFEFF5FF;
constexpr QRgb kLightBorder = 0xFFE3E9F2;

QString field(const Map& record, const char* key);
bool included(const OrvaneController& c, const Map& record);

// "n word" with the singular for one: "1 location", "2 locations".
QString counted(std::int64_t n, const char* singular, const char* plural);

// The back button, eyebrow glyph and text in a row; returns the button.
QPushButton* headerRow(QBoxLayout* column, Glyph eyebrowGlyph, QLabel*& eyebrow, QWidget* parent);
void syncBack(QPushButton* back, const OrvaneController& c);

}  // namespace orvane::access
