// Ingesting an edit to a long page seeded from its text: one word changed in
// one block, a block moved, a block inserted at the top, and half of a list
// turned into tasks, each on pages of 2,000, 10,000 and 20,000 blocks, and
// the 20,000/2,000 ratio of each with the two sizes taken in turn. The cost
// should grow with the page about linearly.
#include <benchmark/benchmark.h>

#include <time.h>

#include <functional>

#include "bench/client/percentiles.hpp"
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

// A page seeded once. Each timed ingestion gets a copy of the engine and the
// baseline, so every one starts from the same state, and the seeding, which
// costs more than a small edit's ingestion, is not repeated.
struct Seeded {
  explicit Seeded(const std::string& text)
      : engine(std::move(*Engine::create(7))), base(*seed::seed_page(engine, text)) {}
  Engine engine;
  Baseline base;
};

// The processor time this thread has used: on a shared machine the wall
// clock also counts the spells another process holds the core.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One ingestion into a copy of the seeded page, in milliseconds of the
// thread's processor time; copying before and tearing everything down after
// are not part of it.
double timed_ingest(const Seeded& seeded, const std::string& edited) {
  Engine e = seeded.engine;
  Baseline base = seeded.base;
  const double start = thread_ms();
  // The baseline is handed over, as a caller done with it does.
  auto done = ingest::ingest_page(e, std::move(base), edited, 1);
  benchmark::DoNotOptimize(done->ops.size());
  return thread_ms() - start;
}

void ingest_bench(benchmark::State& state, const std::string& before, const std::string& edited) {
  const Seeded seeded(before);
  for (auto _ : state) state.SetIterationTime(timed_ingest(seeded, edited) / 1000);
}

// One edit on pages of 2,000 and 20,000 blocks, ingested in turn: both
// sizes meet the same machine, so a load that comes and goes while the cases
// run one after the other does not move their ratio. Reports each size's
// median and 99th percentile and the ratio of the medians.
void ratio_bench(benchmark::State& state, const std::function<std::string(int, bool)>& make) {
  constexpr int SIZES[2] = {2000, 20000};
  const Seeded seeded[2] = {Seeded(make(SIZES[0], false)), Seeded(make(SIZES[1], false))};
  const std::string edited[2] = {make(SIZES[0], true), make(SIZES[1], true)};
  std::vector<double> ms[2];
  for (auto _ : state) {
    double total = 0;
    for (int k = 0; k < 2; ++k) {
      const double took = timed_ingest(seeded[k], edited[k]);
      ms[k].push_back(took);
      total += took;
    }
    state.SetIterationTime(total / 1000);
  }
  for (int k = 0; k < 2; ++k) {
    nolvi::bench::report_percentiles(state, std::move(ms[k]), "ms_" + std::to_string(SIZES[k]));
  }
  state.counters["ratio"] =
      state.counters["p50_ms_20000"].value / state.counters["p50_ms_2000"].value;
}

void BM_SeedPage(benchmark::State& state) {
  const std::string text = page(static_cast<int>(state.range(0)), Edit::None);
  for (auto _ : state) {
    Engine e = std::move(*Engine::create(7));
    benchmark::DoNotOptimize(seed::seed_page(e, text)->spans.size());
  }
}

// The seed a restore runs: the engine only, its baseline already stored.
void BM_SeedEngine(benchmark::State& state) {
  const std::string text = page(static_cast<int>(state.range(0)), Edit::None);
  for (auto _ : state) {
    Engine e = std::move(*Engine::create(7));
    benchmark::DoNotOptimize(seed::seed_engine(e, text).has_value());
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
// warms up first: ingestion's kept working memory is then in place, as it is
// from the second save on.
#define PAGE_SIZES                                                              \
  Arg(2000)->Arg(10000)->Arg(20000)->UseManualTime()->MinWarmUpTime(0.3)->Unit( \
      benchmark::kMillisecond)
BENCHMARK(BM_SeedPage)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->MinWarmUpTime(0.3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeedEngine)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->MinWarmUpTime(0.3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestOneWord)->PAGE_SIZES;
BENCHMARK(BM_IngestMovedBlock)->PAGE_SIZES;
BENCHMARK(BM_IngestInsertedAtTop)->PAGE_SIZES;
BENCHMARK(BM_IngestRetypedHalfOfAList)->PAGE_SIZES;

void BM_IngestRatioOneWord(benchmark::State& state) {
  ratio_bench(state,
              [](int n, bool edited) { return page(n, edited ? Edit::OneWord : Edit::None); });
}
void BM_IngestRatioMovedBlock(benchmark::State& state) {
  ratio_bench(state, [](int n, bool edited) { return page(n, edited ? Edit::Move : Edit::None); });
}
void BM_IngestRatioInsertedAtTop(benchmark::State& state) {
  ratio_bench(state,
              [](int n, bool edited) { return page(n, edited ? Edit::InsertAtTop : Edit::None); });
}
void BM_IngestRatioRetypedHalfOfAList(benchmark::State& state) {
  ratio_bench(state, [](int n, bool edited) { return list(n, edited); });
}

#define RATIO UseManualTime()->MinWarmUpTime(0.3)->MinTime(2)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_IngestRatioOneWord)->RATIO;
BENCHMARK(BM_IngestRatioMovedBlock)->RATIO;
BENCHMARK(BM_IngestRatioInsertedAtTop)->RATIO;
BENCHMARK(BM_IngestRatioRetypedHalfOfAList)->RATIO;

}  // namespace
