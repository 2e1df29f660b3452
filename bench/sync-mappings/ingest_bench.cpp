// Ingesting an edit to a 2,000-block page: one word changed in one block,
// and a block moved, on a page seeded from its text.
#include <benchmark/benchmark.h>

#include "sync-mappings/ingest.hpp"
#include "sync-mappings/seed.hpp"

using namespace nolvi::sync_engine;
using namespace nolvi::sync_mappings;

namespace {

constexpr int BLOCKS = 2000;

std::string page(int changed, bool move) {
  std::string out;
  std::string moved;
  for (int i = 0; i < BLOCKS; ++i) {
    std::string line;
    if (i % 50 == 0) {
      line = "## Section " + std::to_string(i / 50) + "\n";
    } else if (i % 5 == 0) {
      line = "  - nested point number " + std::to_string(i) + " with a few words\n";
    } else {
      line = "- point number " + std::to_string(i) + (i == changed ? " CHANGED" : "") +
             " with some text to diff\n";
    }
    if (move && i == 700) {
      moved = line;
      continue;
    }
    out += line;
    if (move && i == 1300) out += moved;
  }
  return out;
}

void ingest_bench(benchmark::State& state, const std::string& before, const std::string& edited) {
  for (auto _ : state) {
    state.PauseTiming();
    Engine e = std::move(*Engine::create(7));
    const Baseline base = *seed::seed_page(e, before);
    state.ResumeTiming();
    auto done = ingest::ingest_page(e, base, edited, 1);
    benchmark::DoNotOptimize(done->ops.size());
  }
}

void BM_SeedPage2000(benchmark::State& state) {
  const std::string text = page(-1, false);
  for (auto _ : state) {
    Engine e = std::move(*Engine::create(7));
    benchmark::DoNotOptimize(seed::seed_page(e, text)->spans.size());
  }
}
BENCHMARK(BM_SeedPage2000)->Unit(benchmark::kMillisecond);

// Every other item of a flat list turned into a task: too many lines for the
// line table, so most blocks are deleted, created anew and placed.
std::string list(bool retyped) {
  std::string out;
  for (int i = 0; i < BLOCKS; ++i) {
    out += (retyped && i % 2 == 1 ? "- [ ] task " + std::to_string(i * 7)
                                  : "- item " + std::to_string(i)) +
           "\n";
  }
  return out;
}

void BM_IngestRetypedHalfOfAList2000(benchmark::State& state) {
  ingest_bench(state, list(false), list(true));
}
BENCHMARK(BM_IngestRetypedHalfOfAList2000)->Unit(benchmark::kMillisecond);

void BM_IngestOneWord2000(benchmark::State& state) {
  ingest_bench(state, page(-1, false), page(1234, false));
}
BENCHMARK(BM_IngestOneWord2000)->Unit(benchmark::kMillisecond);

void BM_IngestMovedBlock2000(benchmark::State& state) {
  ingest_bench(state, page(-1, false), page(-1, true));
}
BENCHMARK(BM_IngestMovedBlock2000)->Unit(benchmark::kMillisecond);

}  // namespace
