#pragma once

// Median and 99th percentile of a run of per-frame times, and the numbers of
// findings to run at, shared by the window benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// The numbers of findings in `text` ("376000" or "10000,376000"), or, where it
// is empty or holds none, `defaults`.
inline std::vector<std::int64_t> findingCounts(const char* text, std::vector<std::int64_t> defaults) {
  std::vector<std::int64_t> counts;
  for (const char* at = text ? text : ""; *at;) {
    char* end = nullptr;
    const long long n = std::strtoll(at, &end, 10);
    if (end == at) {
      ++at;
      continue;
    }
    if (n > 0) counts.push_back(n);
    at = end;
  }
  return counts.empty() ? defaults : counts;
}

// The sizes the benchmarks run at: ORVANE_BENCH_FINDINGS, else `defaults`.
inline std::vector<std::int64_t> findingCounts(std::vector<std::int64_t> defaults) {
  return findingCounts(std::getenv("ORVANE_BENCH_FINDINGS"), std::move(defaults));
}

}  // namespace orvane::bench
