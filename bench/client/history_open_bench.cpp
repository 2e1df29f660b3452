#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/features/history/db/conns.hpp"

// The first open of a vault's history.db: the quick check runs over the
// whole file at every open, so its cost grows with the store. The large
// case holds 1,000,000 records over 1,000 pages and 10,000 distinct 1 KiB
// contents; the baseline is an empty store at the current schema.
namespace {

namespace db = nolvi::features::history::db;
using nolvi::sqlstore::Connection;

std::filesystem::path make_root(std::string_view tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("nolvi-bench-" + std::string(tag) + "-XXXXXX"))
          .string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// Creates <root>/v1/history.db with `records` revision records.
bool fill(const std::filesystem::path& root, long records) {
  db::HistoryDb history(root, {});
  auto slot = history.slot("v1");
  if (!slot) return false;
  auto conn = db::open_history_connection(history, **slot);
  if (!conn) return false;
  if (records == 0) return true;
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO history_pages (id, path) SELECT randomblob(16), 'page-' || i || '.md' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO history_content (hash, bytes, utf8) SELECT randomblob(32), "
      "CAST(printf('%.1024c', 'x') || i AS BLOB), 1 FROM n;"
      "CREATE TEMP TABLE p AS SELECT row_number() OVER () - 1 AS k, id FROM history_pages;"
      "CREATE TEMP TABLE c AS SELECT row_number() OVER () - 1 AS k, hash FROM history_content;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(records) +
      ") "
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) "
      "SELECT zeroblob(16), x'0000000000000001', i, 'revision', "
      "(SELECT id FROM p WHERE k = i % 1000), 1700000000000 + i, 1, 2, 'page.md', 'save', "
      "x'0101', 'observed', (SELECT hash FROM c WHERE k = i % 10000), 'present' FROM n;"
      "COMMIT;";
  return conn->exec(sql).has_value();
}

void first_open(benchmark::State& state, long records) {
  const std::filesystem::path root = make_root(std::to_string(records));
  if (!fill(root, records)) {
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
