#pragma once
// The application theme: colours, type and control metrics of the light theme.

#include <QColor>

namespace orvane::theme {

constexpr QRgb kSeed = 0xFF007AFF;  // brand blue; the colour scheme is generated from it
constexpr QRgb kBrandBlue = 0xFF007AFF;
constexpr QRgb kInk = 0xFF0A0F1F;
constexpr QRgb kGrey = 0xFF687280;
constexpr QRgb kPageBackground = 0xFFF8FAFC;
constexpr QRgb kSurface = 0xFFFFFFFF;
constexpr QRgb kOutlineBorder = 0xFFDCE4EF;
constexpr QRgb kTextFieldFill = 0xFFF4F7FC;
constexpr QRgb kDivider = 0xFFE6EDF5;

// ".SF Pro Text" is provided by Inter on Linux; CJK falls back to Noto.
constexpr const char* kFontFamily = "Inter";
constexpr const char* kCjkFontFamily = "Noto Sans CJK JP";
constexpr const char* kIconFontFamily = "Material Icons";

struct TextStyle {
  double size;
  int weight;  // CSS weight: 400 regular, 600 semibold, 700 bold
  double letterSpacing;
  double lineHeight;  // 0: the font's own
  QRgb color;
};

constexpr TextStyle kHeadlineLarge{36, 700, -1.2, 0, kInk};
constexpr TextStyle kHeadlineMedium{28, 700, -0.8, 0, kInk};
constexpr TextStyle kTitleLarge{21, 700, -0.4, 0, kInk};
constexpr TextStyle kTitleMedium{15, 600, 0, 0, kInk};
constexpr TextStyle kBodyLarge{15, 400, 0, 1.5, kInk};
constexpr TextStyle kBodyMedium{13, 400, 0, 1.5, kGrey};
constexpr TextStyle kLabelLarge{13, 600, 0, 0, kInk};

struct ButtonStyle {
  QRgb background;
  QRgb text;
  QRgb border;  // 0: none
  double borderWidth;
  double paddingHorizontal;
  double paddingVertical;
  double radius;
};

constexpr ButtonStyle kFilledButton{kBrandBlue, 0xFFFFFFFF, 0, 0, 22, 18, 14};
constexpr ButtonStyle kOutlinedButton{0x00000000, kInk, kOutlineBorder, 1, 18, 17, 14};
constexpr double kTextFieldRadius = 12;
constexpr int kTooltipDelayMs = 350;
constexpr int kThemeChangeMs = 200;

}  // namespace orvane::theme
