// Projecting a 2,000-block page: untouched since its seed, and after another
// device inserted, moved and retyped blocks (fresh blocks go through the
// re-indentation checks, and some need re-indenting).
#include <benchmark/benchmark.h>

#include "sync-mappings/ingest.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"

using namespace nolvi::sync_engine;
using namespace nolvi::sync_mappings;

namespace {

constexpr int BLOCKS = 2000;

std::string page(bool edited) {
  std::string out;
  for (int i = 0; i < BLOCKS; ++i) {
    if (i % 50 == 0) {
      out +=
          (edited && i % 100 == 0 ? "### Section " : "## Section ") + std::to_string(i / 50) + "\n";
    } else if (i % 5 == 0) {
      out += "  - nested point number " + std::to_string(i) + " with a few words\n";
    } else {
      out += "- point number " + std::to_string(i) + " with some text to diff\n";
    }
    if (edited && i % 40 == 3) out += "  - a new child " + std::to_string(i) + "\n";
    // New children of new ordered items: written fresh at two spaces,
    // they need re-indenting past the "1. " marker to stay children.
    if (edited && i % 40 == 23) out += "1. ordered " + std::to_string(i) + "\n   - its child\n";
  }
  return out;
}

void project_bench(benchmark::State& state, bool edited) {
  Engine remote = std::move(*Engine::create(7));
  Engine local = std::move(*Engine::create(8));
  const Baseline base = *seed::seed_page(remote, page(false));
  (void)*seed::seed_page(local, page(false));
  if (edited) {
    auto done = ingest::ingest_page(remote, base, page(true), 1);
    for (const OpRecord& r : done->ops) (void)local.receive(r, 2, true);
  }
  for (auto _ : state) {
    auto p = project::project_page(local, base.blocks);
    benchmark::DoNotOptimize(p->text.size());
  }
}

void BM_ProjectUnedited2000(benchmark::State& state) { project_bench(state, false); }
BENCHMARK(BM_ProjectUnedited2000)->Unit(benchmark::kMillisecond);

void BM_ProjectRemoteEdits2000(benchmark::State& state) { project_bench(state, true); }
BENCHMARK(BM_ProjectRemoteEdits2000)->Unit(benchmark::kMillisecond);

}  // namespace
