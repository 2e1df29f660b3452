// The HTML export's own work on a large page, beside the `cmark-gfm`
// command (scripts/bootstrap bench) rendering the same markdown to HTML in
// the same run: parsing, collecting the export blocks, drawing them and
// serialising the whole document, with no rendered artifacts to insert.
// The counter "ratio" is the export's time over the command's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/quiet_run.hpp"
#include "client/features/export/html/document/document.hpp"
#include "markdown/parse.hpp"

namespace {

namespace pe = nolvi::features::page_export;
using Clock = std::chrono::steady_clock;

// 10,000 blocks of mixed constructs: nested bullets with marks and links,
// headings, tasks, ordered items, quotes, callouts, code, tables and rules.
std::string mixed_page() {
  std::string page;
  int blocks = 0;
  // blocks is a tally kept by hand, not the parser's count. One cycle of ten cases adds
  // 1+2+1+2+2+3+1+2+1+1 = 16, so 625 cycles reach exactly 10,000 and the loop stops at i = 6,250.
  // A changed case needs its own count changed too.
  for (int i = 0; blocks < 10'000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 0:
        page += "# Section " + n + "\n";
        blocks += 1;
        break;
      case 1:
        page += "- item **" + n + "** with *emphasis*, `code` and [a link](https://example.org/" +
                n + ")\n  - child [[Other " + n + "]] #tag" + n + "\n";
        blocks += 2;
        break;
      case 2:
        page += "- [ ] task " + n + " ~~old~~ ==new==\n";
        blocks += 1;
        break;
      case 3:
        page += "1. first " + n + "\n2. second\n";
        blocks += 2;
        break;
      case 4:
        // The blank line closes the quote; without it the callout of the next case would continue
        // the same quote.
        page += "> a quoted line " + n + "\n\n";
        blocks += 2;
        break;
      case 5:
        page += "> [!tip] Title " + n + "\n> body of the callout\n\n";
        blocks += 3;
        break;
      case 6:
        // The <, && and > make the code block go through HTML escaping.
        page += "```\nint x = " + n + ";\nreturn x < 3 && y > 2;\n```\n";
        blocks += 1;
        break;
      case 7:
        // The blank line ends the table, or the paragraph of the next case would be read as one
        // more row.
        page += "| a | b |\n|:--|--:|\n| " + n + " | two |\n\n";
        blocks += 2;
        break;
      case 8:
        page += "A paragraph of plain prose number " + n + " & more text.\n";
        blocks += 1;
        break;
      case 9:
        // Asterisks matter here: a line of dashes straight after the paragraph of the previous
        // case would turn that paragraph into a heading.
        page += "***\n";
        blocks += 1;
        break;
    }
  }
  return page;
}

// Returns the seconds from parsing to the finished document. The page is already in memory, and
// the second clock reading comes before the locals are destroyed, so neither file reading nor
// freeing the blocks is counted.
double export_once(const std::string& page) {
  auto t0 = Clock::now();
  pe::ExportSnapshot snap;
  snap.rel_path = "Big.md";
  // A fixed digest, so hashing the page is not part of the time.
  snap.digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  snap.blocks = nolvi::markdown::parse::parse_page(page).blocks;
  pe::ExportOptions options;
  std::set<std::string> labels;
  pe::CollectContext ctx(snap, options, labels);
  auto blocks = pe::collect::collect_blocks(pe::collect::build_outline(snap.blocks), snap.blocks,
                                            {}, ctx, {}, pe::HostOrigin{}, false);
  std::map<std::uint32_t, pe::FinalOutcome> outcomes;
  auto built = pe::document::build({snap.rel_path, "Big", snap.digest, "now", "Nolvi (beta)"},
                                   blocks, outcomes, std::nullopt, options, 1);
  benchmark::DoNotOptimize(built->text.size());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ExportHtml10kBlocksAgainstCmark(benchmark::State& state) {
  const std::string page = mixed_page();
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("nolvi-export-bench-" + std::to_string(getpid()) + ".md");
  // The temporary stream closes at the end of this statement, so the command finds the whole page
  // on disk. The process id in the name keeps runs side by side from sharing a file.
  std::ofstream(file) << page;
  // An untimed first run, which shows that the command works before anything is measured. The
  // table extension has to be named, or the command would render the tables as plain text.
  if (!bench_support::quiet_run({"cmark-gfm", "-e", "table", file.string()}, 0)) {
    state.SkipWithError("the cmark-gfm command is missing (scripts/bootstrap bench)");
    return;
  }
  double ours = 0;
  double theirs = 0;
  int n = 0;
  for (auto _ : state) {
    ours += export_once(page);
    // The clock spans the whole quiet_run call, so starting the process and reading the file count
    // for the command, while export_once has neither cost.
    auto t0 = Clock::now();
    bench_support::quiet_run({"cmark-gfm", "-e", "table", file.string()}, 0);
    theirs += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
  }
  std::filesystem::remove(file);
  state.counters["export_ms"] = ours / n * 1e3;
  state.counters["cmark_ms"] = theirs / n * 1e3;
  // Both sums cover the same n rounds, so n cancels out; the two millisecond figures above need
  // the division.
  state.counters["ratio"] = ours / theirs;
  state.counters["page_KB"] = static_cast<double>(page.size()) / 1024;
}
// The time the library prints per iteration covers the export and the command together; the
// counters hold the separate figures.
BENCHMARK(BM_ExportHtml10kBlocksAgainstCmark)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
