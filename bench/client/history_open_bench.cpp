#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "client/features/history/db/conns.hpp"
#include "history_store.hpp"

// The first open of a vault's history.db: the quick check runs over the
// whole file at every open, so its cost grows with the store. The large
// case holds 1,000,000 records over 1,000 pages and 10,000 distinct 1 KiB
// contents; the baseline is an empty store at the current schema.
namespace {

namespace db = nolvi::features::history::db;
namespace hb = nolvi::history_bench;

void first_open(benchmark::State& state, long records) {
  const std::filesystem::path root = hb::make_root(std::to_string(records));
  if (!hb::fill(root, {.records = records})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  for (auto _ : state) {
    db::HistoryDb history(root, {});
    auto slot = history.slot("v1");
    auto conn = history.open_slot(**slot);
    if (!conn || !*conn) {
      state.SkipWithError("the store did not open");
      break;
    }
    benchmark::DoNotOptimize(conn);
  }
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(root / "v1" / "history.db")) / (1 << 20);
  std::filesystem::remove_all(root);
}

void BM_FirstOpenMillionRecords(benchmark::State& state) { first_open(state, 1'000'000); }
void BM_FirstOpenEmptyStore(benchmark::State& state) { first_open(state, 0); }

BENCHMARK(BM_FirstOpenMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstOpenEmptyStore)->Unit(benchmark::kMillisecond);

}  // namespace
