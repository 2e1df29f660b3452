#include <benchmark/benchmark.h>

#include <string>

#include "client/features/history/diff/diff.hpp"

// The line comparison of the history view. Two 5,000-line texts with 1,000
// changes spread evenly (every fifth line reworded): the trimmed middle is
// the whole text, far beyond the table's 2,000,000 cells, so it degrades to
// one removed and one added hunk. Beside it the largest comparison the
// table still takes (1,414 × 1,414 differing lines between a shared first
// and last line, every pair emphasised word by word) and the smallest that
// degrades (1,415 × 1,414).
namespace {

namespace diff = nolvi::features::history::diff;

std::string lines(int count, int change_every, const char* changed) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const bool change = change_every > 0 && i % change_every == 0;
    out += "- line " + std::to_string(i) + (change ? changed : " of the note") + "\n";
  }
  return out;
}

void run(benchmark::State& state, const std::string& older, const std::string& newer) {
  std::size_t hunks = 0;
  for (auto _ : state) {
    auto result = diff::diff_lines(older, newer);
    hunks = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hunks"] = static_cast<double>(hunks);
}

void BM_DiffLines_5000Lines1000ScatteredChanges(benchmark::State& state) {
  run(state, lines(5000, 0, ""), lines(5000, 5, " of the changed note"));
}
BENCHMARK(BM_DiffLines_5000Lines1000ScatteredChanges)->Unit(benchmark::kMillisecond);

void BM_DiffLines_LargestComparedTable(benchmark::State& state) {
  run(state, "first\n" + lines(1414, 1, " old words here") + "last\n",
      "first\n" + lines(1414, 1, " new words here") + "last\n");
}
BENCHMARK(BM_DiffLines_LargestComparedTable)->Unit(benchmark::kMillisecond);

void BM_DiffLines_SmallestDegraded(benchmark::State& state) {
  run(state, "first\n" + lines(1415, 1, " old words here") + "last\n",
      "first\n" + lines(1414, 1, " new words here") + "last\n");
}
BENCHMARK(BM_DiffLines_SmallestDegraded)->Unit(benchmark::kMillisecond);

}  // namespace
