#pragma once
// The main window's content size: a pure function of the visible frame it
// must fit in and the height of its title bar, in points.

namespace tarnwell_app {

struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct ContentSize {
    double width = 0;
    double height = 0;
};

// When the window has no screen and there is no primary screen either.
inline constexpr Frame kFallbackVisibleFrame{0, 0, 1440, 900};
inline constexpr double kMaximumContentWidth = 1280;
inline constexpr double kMaximumContentHeight = 840;
inline constexpr double kScreenMargin = 48;

// At most 1280 by 840, 48 points short of the visible frame (the title bar
// counts against the height). A NaN side gives the maximum; no lower bound.
ContentSize content_size(const Frame& visible, double title_bar_height);

}  // namespace tarnwell_app
