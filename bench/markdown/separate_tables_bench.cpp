#include "markdown/parse.hpp"
#include "markdown/splice.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A page of 2,000 small tables, each followed by a blank line and a
// paragraph: every table is already separated, so nothing changes.
std::string separated_tables_page() {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "| a | b |\n|---|---|\n| " + std::to_string(i) + " | x |\n\nnote\n\n";
  }
  return text;
}

void BM_SeparateTablesNoChange(benchmark::State& state) {
  static const nolvi::markdown::MarkdownPage page =
      nolvi::markdown::parse::parse_page(separated_tables_page());
  for (auto _ : state) {
    state.PauseTiming();
    nolvi::markdown::MarkdownPage copy = page;
    state.ResumeTiming();
    copy.separate_tables();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(page.source.size());
  state.counters["blocks"] = static_cast<double>(page.blocks.size());
}
BENCHMARK(BM_SeparateTablesNoChange)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
