#pragma once
// What the videos page, its readings and its widgets share: the colour of
// savings, the quality presets and two readings of a finding.

#include <QColor>

#include <optional>

#include "orvane_core/models.hpp"

namespace orvane {

class OrvaneController;

constexpr QRgb kGreen = 0xFF17856C;

struct Preset {
  const char* key;
  const char* label;
  double ratio;
  const char* description;
};
constexpr Preset kPresets[] = {
    {"quality", "Best", 0.2, "Keeps the resolution. A gentle reduction you are unlikely to notice."},
    {"balanced", "Balanced", 0.45, "Up to 1080p. Looks great on phones. Most people pick this."},
    {"small", "Smallest", 0.65, "Up to 720p. Best for sharing; fine detail may soften."},
};

std::optional<Map> firstMember(const Finding& finding);

// Whether a large video is the one chosen (large videos always have a path).
bool isChosenVideo(const OrvaneController& c, const Finding& f);

}  // namespace orvane
