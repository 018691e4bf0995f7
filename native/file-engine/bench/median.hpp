#pragma once
// Timing helpers shared by the bench programs.

#include <algorithm>
#include <chrono>
#include <vector>

namespace ov_native::bench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The middle value of the rounds (the upper one of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace ov_native::bench
