#include "dates/recurrence.hpp"

#include <benchmark/benchmark.h>

namespace {

// Parsing and advancing a rule happens for every recurring task the agenda
// projects, so it should stay in the microseconds.
void BM_NextOccurrence(benchmark::State& state) {
  using nolvi::dates::TaskDate;
  for (auto _ : state) {
    auto adv = nolvi::dates::recurrence::next_occurrence(
        "every 2 weeks on monday, thursday until 2030-12-31", TaskDate{2025, 3, 3},
        TaskDate{2025, 3, 5}, TaskDate{2026, 7, 14}, false);
    benchmark::DoNotOptimize(adv);
  }
}
BENCHMARK(BM_NextOccurrence);

}  // namespace
