#pragma once

// The median and 99th percentile of single timed calls, as benchmark
// counters named "p50_<unit>" and "p99_<unit>".
//
//   std::vector<double> ms;  // one sample per call
//   double median = nolvi::bench::percentile(ms, 50);
//   nolvi::bench::report_percentiles(state, std::move(ms), "ms");

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::bench {

// The sample at `pct` percent of the sorted samples (not empty).
inline double percentile(std::vector<double> samples, std::size_t pct) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * pct / 100)];
}

inline void report_percentiles(benchmark::State& state, std::vector<double> samples,
                               std::string_view unit) {
  if (samples.empty()) return;
  const std::string suffix(unit);
  state.counters["p50_" + suffix] = percentile(samples, 50);
  state.counters["p99_" + suffix] = percentile(std::move(samples), 99);
}

}  // namespace nolvi::bench
