#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"

// The first open of a vault's sync.db runs under the map lock that every
// sync-store call of every vault waits on, and its quick check reads the
// whole file. The large case holds 10,000 pages with 500,000 frames of 200
// bytes (50 per page), their frontiers and baselines; the baseline is an
// empty store at the current schema.
namespace {

namespace db = nolvi::features::sync::db;

void first_open(benchmark::State& state, long pages, long frames_per_page) {
  const std::filesystem::path root = nolvi::bench::make_sync_root(std::to_string(pages));
  if (!nolvi::bench::fill_sync_store(root, pages, frames_per_page)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  for (auto _ : state) {
    db::SyncDb sync(root, {}, false);
    auto cursor = sync.cursor("v1");
    if (!cursor) {
      state.SkipWithError("the store did not open");
      break;
    }
    benchmark::DoNotOptimize(cursor);
  }
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(root / "v1" / "sync.db")) / (1 << 20);
  std::filesystem::remove_all(root);
}

void BM_SyncFirstOpenHalfMillionFrames(benchmark::State& state) { first_open(state, 10'000, 50); }
void BM_SyncFirstOpenEmptyStore(benchmark::State& state) { first_open(state, 0, 0); }

BENCHMARK(BM_SyncFirstOpenHalfMillionFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SyncFirstOpenEmptyStore)->Unit(benchmark::kMillisecond);

}  // namespace
