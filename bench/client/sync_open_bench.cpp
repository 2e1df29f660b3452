#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/features/sync/db/sync_db.hpp"

// The first open of a vault's sync.db runs under the map lock that every
// sync-store call of every vault waits on, and its quick check reads the
// whole file. The large case holds 10,000 pages with 500,000 frames of 200
// bytes (50 per page), their frontiers and baselines; the baseline is an
// empty store at the current schema.
namespace {

namespace db = nolvi::features::sync::db;
using nolvi::sqlstore::Connection;

std::filesystem::path make_root(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() /
                         ("nolvi-bench-sync-" + std::string(tag) + "-XXXXXX"))
                            .string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// Creates <root>/v1/sync.db with `pages` pages of `frames_per_page` frames.
bool fill(const std::filesystem::path& root, long pages, long frames_per_page) {
  db::SyncDb sync(root, {}, false);
  auto filled = sync.with_conn_write("v1", [&](Connection& conn) -> nolvi::Result<void> {
    if (pages == 0) return {};
    const std::string sql =
        "BEGIN;"
        "CREATE TEMP TABLE p AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(pages - 1) +
        ") SELECT i, randomblob(16) AS page FROM n;"
        "INSERT INTO page_registry SELECT 'page-' || i || '.md', page FROM p;"
        "INSERT INTO sync_frontier SELECT page, randomblob(40) FROM p;"
        "INSERT INTO sync_baselines SELECT page, randomblob(2000) FROM p;"
        "WITH RECURSIVE s(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM s WHERE j < " +
        std::to_string(frames_per_page) +
        ") INSERT INTO sync_frames SELECT page, i % 3, j, randomblob(200) FROM p, s;"
        "COMMIT;";
    if (auto r = conn.exec(sql); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  });
  return filled.has_value();
}

void first_open(benchmark::State& state, long pages, long frames_per_page) {
  const std::filesystem::path root = make_root(std::to_string(pages));
  if (!fill(root, pages, frames_per_page)) {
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
