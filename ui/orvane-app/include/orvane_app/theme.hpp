#pragma once
// The application theme: colours, type and control metrics of the light theme.

#include <QColor>
#include <QString>

namespace orvane::theme {

constexpr QRgb kSeed = 0xFF007AFF;  // brand blue; the colour scheme is generated from it
constexpr QRgb kBrandBlue = 0xFF007AFF;
constexpr QRgb kInk = 0xFF0A0F1F;
constexpr QRgb kGrey = 0xFF687280;
constexpr QRgb kPageBackground = 0xFFF8FAFC;
constexpr QRgb kOutlineBorder = 0xFFDCE4EF;
constexpr QRgb kTextFieldFill = 0xFFF4F7FC;
constexpr QRgb kDivider = 0xFFE6EDF5;

// The light colour scheme generated from kSeed with the Material 3 tonal
// palettes (the tonal-spot scheme at standard contrast), its surface set to
// white. Computed once with @material/material-color-utilities 0.3.0:
//   new SchemeTonalSpot(Hct.fromInt(0xFF007AFF), false, 0.0) and
//   MaterialDynamicColors.<role>.getArgb(scheme) for each role below.
// Controls whose colour the window does not name take theirs from here.
struct ColorScheme {
  QRgb primary;
  QRgb onPrimary;
  QRgb primaryContainer;
  QRgb onPrimaryContainer;
  QRgb inversePrimary;
  QRgb secondary;
  QRgb onSecondary;
  QRgb secondaryContainer;
  QRgb onSecondaryContainer;
  QRgb tertiary;
  QRgb onTertiary;
  QRgb tertiaryContainer;
  QRgb onTertiaryContainer;
  QRgb error;
  QRgb onError;
  QRgb errorContainer;
  QRgb onErrorContainer;
  QRgb surface;
  QRgb onSurface;
  QRgb surfaceVariant;
  QRgb onSurfaceVariant;
  QRgb surfaceDim;
  QRgb surfaceBright;
  QRgb surfaceContainerLowest;
  QRgb surfaceContainerLow;
  QRgb surfaceContainer;
  QRgb surfaceContainerHigh;
  QRgb surfaceContainerHighest;
  QRgb inverseSurface;
  QRgb inverseOnSurface;
  QRgb outline;
  QRgb outlineVariant;
  QRgb shadow;
  QRgb scrim;
  QRgb surfaceTint;
};
constexpr ColorScheme kScheme{
    .primary = 0xFF445E91,
    .onPrimary = 0xFFFFFFFF,
    .primaryContainer = 0xFFD8E2FF,
    .onPrimaryContainer = 0xFF2B4678,
    .inversePrimary = 0xFFADC6FF,
    .secondary = 0xFF565E71,
    .onSecondary = 0xFFFFFFFF,
    .secondaryContainer = 0xFFDBE2F9,
    .onSecondaryContainer = 0xFF3F4759,
    .tertiary = 0xFF715573,
    .onTertiary = 0xFFFFFFFF,
    .tertiaryContainer = 0xFFFBD7FC,
    .onTertiaryContainer = 0xFF583E5B,
    .error = 0xFFBA1A1A,
    .onError = 0xFFFFFFFF,
    .errorContainer = 0xFFFFDAD6,
    .onErrorContainer = 0xFF93000A,
    .surface = 0xFFFFFFFF,
    .onSurface = 0xFF1A1B20,
    .surfaceVariant = 0xFFE1E2EC,
    .onSurfaceVariant = 0xFF44474F,
    .surfaceDim = 0xFFD9D9E0,
    .surfaceBright = 0xFFF9F9FF,
    .surfaceContainerLowest = 0xFFFFFFFF,
    .surfaceContainerLow = 0xFFF3F3FA,
    .surfaceContainer = 0xFFEDEDF4,
    .surfaceContainerHigh = 0xFFE8E7EE,
    .surfaceContainerHighest = 0xFFE2E2E9,
    .inverseSurface = 0xFF2F3036,
    .inverseOnSurface = 0xFFF0F0F7,
    .outline = 0xFF74777F,
    .outlineVariant = 0xFFC4C6D0,
    .shadow = 0xFF000000,
    .scrim = 0xFF000000,
    .surfaceTint = 0xFF445E91,
};

constexpr QRgb kSurface = kScheme.surface;

// A scheme colour at an opacity, as the state layers and disabled states use.
constexpr QRgb withOpacity(QRgb color, double opacity) {
  return (static_cast<QRgb>(opacity * 255 + 0.5) << 24) | (color & 0x00FFFFFF);
}
// A colour as style sheets write it, opacity included.
inline QString css(QRgb color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(color)).arg(qGreen(color)).arg(qBlue(color)).arg(qAlpha(color));
}

// Disabled controls: their content and their container.
constexpr QRgb kDisabledContent = withOpacity(kScheme.onSurface, 0.38);
constexpr QRgb kDisabledContainer = withOpacity(kScheme.onSurface, 0.12);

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
