#include "tarnwell_app/window_size.hpp"

#include <cmath>

namespace tarnwell_app {

ContentSize content_size(const Frame& visible, double title_bar_height) {
    // fmin prefers the number when the other side is NaN.
    return {std::fmin(visible.width - kScreenMargin, kMaximumContentWidth),
            std::fmin(visible.height - title_bar_height - kScreenMargin, kMaximumContentHeight)};
}

}  // namespace tarnwell_app
