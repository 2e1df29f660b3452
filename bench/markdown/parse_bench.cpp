#include "markdown/commonmark.hpp"
#include "markdown/parse.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A page of about 5 MB and 100,000 blocks mixing every kind of line and
// region the parser meets: nested lists, tasks with metadata, headings,
// quotes, paragraphs, fenced code, tables and blank lines.
std::string big_page() {
  std::string text;
  text.reserve(5'300'000);
  text += "---\nmode: outliner\n---\n";
  const std::string filler = "lorem ipsum dolor sit amet [[Some Page]] #tag $x^2$ and **more** ";
  for (int i = 0; text.size() < 5'000'000 || i % 20 != 0; ++i) {
    switch (i % 20) {
      case 0: text += "# Section " + std::to_string(i) + "\n"; break;
      case 1: text += "- item " + filler + "\n"; break;
      case 2: text += "  - child " + filler + "\n"; break;
      case 3:
        text += "    - [ ] task 📅 2025-03-01 ⏳ 2025-02-28 ^t" + std::to_string(i) + "\n";
        break;
      case 4: text += "- [x] done " + filler + "\n"; break;
      case 5: text += "> quote " + filler + "\n"; break;
      case 6: text += "\n"; break;
      case 7: text += "Paragraph text " + filler + filler + "\n"; break;
      case 8: text += "```js\nlet x = 1;\n```\n"; break;
      case 9: text += "\n"; break;
      case 10: text += "| a | b |\n|---|---|\n| 1 | 2 |\n"; break;
      case 11: text += "\n"; break;
      case 12: text += "1. ordered " + filler + "\n"; break;
      case 13: text += "2. ordered " + filler + "\n"; break;
      case 14: text += "   - nested under ordered " + filler + "\n"; break;
      case 15: text += "***\n"; break;
      case 16: text += "Another paragraph " + filler + "\n"; break;
      case 17: text += "\n"; break;
      case 18: text += "- tail item " + filler + "\n"; break;
      case 19: text += "\n"; break;
    }
  }
  return text;
}

void BM_ParseBigPage(benchmark::State& state) {
  static const std::string text = big_page();
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto page = nolvi::markdown::parse::parse_page(text);
    blocks = page.blocks.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBigPage)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The CommonMark layer alone, to see its share of the parse.
void BM_BlockEvents(benchmark::State& state) {
  static const std::string text = big_page();
  for (auto _ : state) {
    auto ev = nolvi::markdown::commonmark::block_events(text);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_BlockEvents)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One long paragraph of single dollars that never close, and of unmatched
// backticks: each opener's search for a closer must not rescan the rest.
void BM_ParseUnclosedDelimiters192K(benchmark::State& state) {
  std::string page = "$$ ";
  while (page.size() < 96 * 1024) page += "$a ";
  while (page.size() < 192 * 1024) page += "`b ";
  page += "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(nolvi::markdown::parse::parse_page(page).blocks.size());
  }
}
BENCHMARK(BM_ParseUnclosedDelimiters192K)->Unit(benchmark::kMillisecond);

}  // namespace
