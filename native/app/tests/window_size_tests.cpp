/*
 * Table-driven check of content_size: each row pairs a visible frame and a title bar height with
 * the size expected back, and the loop compares both numbers exactly, printing the row's name on a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwell_app/window_size.hpp"

using tarnwell_app::content_size;
using tarnwell_app::Frame;

TEST(ContentSize, FitsTheVisibleFrame) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        Frame visible;
        double title_bar;
        double width;
        double height;
    };
    // The expected sizes follow from a margin of 48 and limits of 1280 by 840: the small screen
    // gives 1280 - 48 = 1232 and 775 - 28 - 48 = 699. A NaN input yields the limit on the axis it
    // touches.
    const std::vector<Case> cases = {
        {"large screen", {0, 25, 1920, 1055}, 28, 1280, 840},
        {"small screen", {0, 25, 1280, 775}, 28, 1232, 699},
        {"no screen at all", tarnwell_app::kFallbackVisibleFrame, 28, 1280, 824},
        {"no title bar", {0, 0, 1000, 800}, 0, 952, 752},
        {"tiny screen, no lower bound", {0, 0, 40, 60}, 28, -8, -16},
        {"NaN width", {0, 0, nan, 1055}, 28, 1280, 840},
        {"NaN height", {0, 0, 1280, nan}, 28, 1232, 840},
        {"NaN title bar", {0, 0, 1280, 775}, nan, 1232, 840},
    };
    for (const auto& c : cases) {
        const auto size = content_size(c.visible, c.title_bar);
        EXPECT_EQ(size.width, c.width) << c.name;
        EXPECT_EQ(size.height, c.height) << c.name;
    }
}
