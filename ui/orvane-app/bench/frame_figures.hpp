#pragma once

// Median and 99th percentile of a run of per-frame times, shared by the
// window benchmarks.

#include <algorithm>
#include <vector>

namespace orvane::bench {

struct Figures {
  double median;
  double p99;
};

inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace orvane::bench
