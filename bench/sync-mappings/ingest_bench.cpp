// Ingesting an edit to a long page seeded from its text: one word changed in
// one block, a block moved, a block inserted at the top, and half of a list
// turned into tasks, each on pages of 2,000, 10,000 and 20,000 blocks. The
// cost should grow with the page about linearly.
#include <benchmark/benchmark.h>

#include "sync-mappings/ingest.hpp"
#include "sync-mappings/seed.hpp"

using namespace nolvi::sync_engine;
using namespace nolvi::sync_mappings;

namespace {

enum class Edit { None, OneWord, Move, InsertAtTop };

std::string page(int blocks, Edit edit) {
  const int from = blocks * 35 / 100, to = blocks * 65 / 100;
  // The changed block is a plain point: nested points keep their text, so
  // landing on one would leave the page as it was.
  int changed = blocks * 617 / 1000;
  while (changed % 5 == 0) ++changed;
  std::string out = edit == Edit::InsertAtTop ? "- a point put first\n" : "";
  std::string moved;
  for (int i = 0; i < blocks; ++i) {
    std::string line;
    if (i % 50 == 0) {
      line = "## Section " + std::to_string(i / 50) + "\n";
    } else if (i % 5 == 0) {
      line = "  - nested point number " + std::to_string(i) + " with a few words\n";
    } else {
      line = "- point number " + std::to_string(i) +
             (edit == Edit::OneWord && i == changed ? " CHANGED" : "") +
             " with some text to diff\n";
    }
    if (edit == Edit::Move && i == from) {
      moved = line;
      continue;
    }
    out += line;
    if (edit == Edit::Move && i == to) out += moved;
  }
  return out;
}

// Every other item of a flat list turned into a task: too many lines for the
// line table, so most blocks are deleted, created anew and placed.
std::string list(int blocks, bool retyped) {
  std::string out;
  for (int i = 0; i < blocks; ++i) {
    out += (retyped && i % 2 == 1 ? "- [ ] task " + std::to_string(i * 7)
                                  : "- item " + std::to_string(i)) +
           "\n";
  }
  return out;
}

void ingest_bench(benchmark::State& state, const std::string& before, const std::string& edited) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Engine e = std::move(*Engine::create(7));
      Baseline base = *seed::seed_page(e, before);
      state.ResumeTiming();
      // The baseline is handed over, as a caller done with it does.
      auto done = ingest::ingest_page(e, std::move(base), edited, 1);
      benchmark::DoNotOptimize(done->ops.size());
      // Tearing the engine and the result down is not part of ingesting.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void BM_SeedPage(benchmark::State& state) {
  const std::string text = page(static_cast<int>(state.range(0)), Edit::None);
  for (auto _ : state) {
    Engine e = std::move(*Engine::create(7));
    benchmark::DoNotOptimize(seed::seed_page(e, text)->spans.size());
  }
}

void BM_IngestOneWord(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ingest_bench(state, page(n, Edit::None), page(n, Edit::OneWord));
}

void BM_IngestMovedBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ingest_bench(state, page(n, Edit::None), page(n, Edit::Move));
}

void BM_IngestInsertedAtTop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ingest_bench(state, page(n, Edit::None), page(n, Edit::InsertAtTop));
}

void BM_IngestRetypedHalfOfAList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ingest_bench(state, list(n, false), list(n, true));
}

// Saves of a page come one after another in a running program, so each case
// warms up first: ingestion's kept working memory is then in place, as it
// is from the second save on.
#define PAGE_SIZES \
  Arg(2000)->Arg(10000)->Arg(20000)->MinWarmUpTime(0.3)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SeedPage)->PAGE_SIZES;
BENCHMARK(BM_IngestOneWord)->PAGE_SIZES;
BENCHMARK(BM_IngestMovedBlock)->PAGE_SIZES;
BENCHMARK(BM_IngestInsertedAtTop)->PAGE_SIZES;
BENCHMARK(BM_IngestRetypedHalfOfAList)->PAGE_SIZES;

}  // namespace
