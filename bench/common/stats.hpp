// Figures of a benchmark row: nearest-rank median and one tail percentile,
// and the plain median of a few runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quelvar::bench {

struct Summary {
  size_t n = 0;
  double median = 0, tail = 0, min = 0, max = 0;
};

// `tail_p` is the tail's rank as a fraction (0.9 for p90, 0.99 for p99).
inline Summary summarise(std::vector<double> samples, double tail_p) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double p) {
    size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<size_t>(k, 1, samples.size()) - 1];
  };
  s.n = samples.size();
  s.median = rank(0.5);
  s.tail = rank(tail_p);
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

// The middle of the runs (the lower middle one for an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

}  // namespace quelvar::bench
