#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"

// Exporting a copy of a vault's sync store (VACUUM INTO a fresh 0600
// file) runs under the map lock that every sync-store call waits on. The
// large case holds 10,000 pages with 500,000 frames of 200 bytes, their
// frontiers and baselines; the baseline is an empty store at the current
// schema.
namespace {

namespace db = nolvi::features::sync::db;

void export_copy(benchmark::State& state, long pages, long frames_per_page) {
  const std::filesystem::path root = nolvi::bench::make_sync_root("export");
  if (!nolvi::bench::fill_sync_store(root, pages, frames_per_page)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::SyncDb sync(root, {}, false);
  const std::filesystem::path dest = root / "copy.db";
  for (auto _ : state) {
    auto r = sync.export_store_copy("v1", dest);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(root / "v1" / "sync.db")) / (1 << 20);
  std::filesystem::remove_all(root);
}

void BM_SyncExportHalfMillionFrames(benchmark::State& state) { export_copy(state, 10'000, 50); }
void BM_SyncExportEmptyStore(benchmark::State& state) { export_copy(state, 0, 0); }

BENCHMARK(BM_SyncExportHalfMillionFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SyncExportEmptyStore)->Unit(benchmark::kMillisecond);

}  // namespace
