#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "history_store.hpp"

// One retention pass (sync off, so every plane is thinned) over a store of
// 1,000,000 records on 10,000 pages. Steady: 10,000 distinct 1 KiB
// contents and every record younger than two days, so the pass reads and
// plans everything and drops nothing, as most passes do. Thinning: 100,000
// distinct contents and each page's 100 revisions six hours apart, so the
// pass drops about three in four of them and sweeps the contents they held
// alone; every iteration starts from a fresh copy of the seeded store,
// already open.
namespace {

namespace capture = nolvi::features::history::capture;
namespace db = nolvi::features::history::db;
namespace hb = nolvi::history_bench;

constexpr hb::StoreShape kSteady{.records = 1'000'000, .pages = 10'000, .minted_step_ms = 50};
constexpr hb::StoreShape kThinning{
    .records = 1'000'000, .pages = 10'000, .contents = 100'000, .minted_step_ms = 2'160};

bool pass(benchmark::State& state, db::HistoryDb& history,
          const nolvi::features::history::thin::PruneScope& scope) {
  auto report = capture::apply_retention(history, "v1", scope);
  if (!report || !*report) {
    state.SkipWithError("the pass failed");
    return false;
  }
  state.counters["records_dropped"] = static_cast<double>((*report)->records_dropped);
  state.counters["MiB_reclaimed"] = static_cast<double>((*report)->bytes_reclaimed) / (1 << 20);
  return true;
}

void BM_RetentionPassMillionRecordsSteady(benchmark::State& state) {
  const auto root = hb::make_root("steady");
  if (!hb::fill(root, kSteady)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::HistoryDb history(root, {});
  if (!pass(state, history, {2, {}})) return;  // opens the store
  for (auto _ : state) {
    if (!pass(state, history, {0, {}})) break;
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RetentionPassMillionRecordsSteady)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RetentionPassMillionRecordsThinning(benchmark::State& state) {
  const auto seeded = hb::make_root("thinning");
  if (!hb::fill(seeded, kThinning)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto root = hb::make_root("thinning-run");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root / "v1");
    std::filesystem::copy(seeded / "v1", root / "v1", std::filesystem::copy_options::recursive);
    auto history =
        std::make_unique<db::HistoryDb>(root, nolvi::kernel::exhaustion::ExhaustionState{});
    const bool opened = pass(state, *history, {2, {}});
    state.ResumeTiming();
    if (!opened || !pass(state, *history, {0, {}})) break;
    state.PauseTiming();
    history.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(seeded);
}
BENCHMARK(BM_RetentionPassMillionRecordsThinning)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
