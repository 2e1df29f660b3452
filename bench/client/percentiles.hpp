#pragma once

// The median and 99th percentile of single timed calls, as benchmark
// counters named "p50_<unit>" and "p99_<unit>".
//
//   std::vector<double> ms;  // one sample per call
//   nolvi::bench::report_percentiles(state, std::move(ms), "ms");

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::bench {

inline void report_percentiles(benchmark::State& state, std::vector<double> samples,
                               std::string_view unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const std::string suffix(unit);
  state.counters["p50_" + suffix] = samples[samples.size() / 2];
  state.counters["p99_" + suffix] =
      samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace nolvi::bench
