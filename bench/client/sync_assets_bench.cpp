#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "percentiles.hpp"

// The asset plane as the status and the asset lane's scan use it.
//
// Listing: `asset_rows` then `AssetSets::gather` over 50,000 rows, as the
// asset status and the storage view do on every read. Each row has both
// halves (the register with an uploaded blob, the local file with a hash);
// one in ten is a tombstone kept at its path, one in 50 shares a path with
// another identity, and 5,000 rows have a covered upload session. Figures:
// p50 and p99 of one listing (both calls), wall-clock.
//
// Writing: `put_assets` of 10,000 changed rows in one transaction, as the
// scan writes them, over a store that already holds them (every write
// replaces a row). The store sits on disk (/tmp) or on tmpfs (/dev/shm),
// which shows what the commit's sync costs. Figures: p50 and p99 of one
// batch, wall-clock.
namespace {

namespace db = nolvi::features::sync::db;

db::AssetId id_of(int i) {
  db::AssetId id{};
  for (std::size_t b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  id[15] = 0x5a;
  return id;
}

db::AssetRow row_of(int i, std::uint64_t round) {
  // One row in 50 takes the path of the row before it.
  const int named = i % 50 == 1 ? i - 1 : i;
  db::AssetRow row;
  row.asset = id_of(i);
  row.path =
      "assets/folder-" + std::to_string(named % 61) + "/image-" + std::to_string(named) + ".png";
  db::AssetBlobRef blob{};
  blob.seal.fill(3);
  blob.nonce.fill(4);
  blob.total_len = 40'000 + i;
  row.reg = db::AssetRegister{{round + i, 7}, row.path, {}, 40'000, i % 10 == 0, blob, {}};
  row.reg->hash.fill(static_cast<std::uint8_t>(i));
  row.local = db::AssetLocal{40'000, 1'700'000'000'000 + i, row.reg->hash};
  row.materialized = row.reg->revision;
  return row;
}

std::filesystem::path temp_root(const std::filesystem::path& parent) {
  std::string pattern = (parent / "nolvi-bench-assets-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool put_all(db::SyncDb& sync, const std::vector<db::AssetRow>& rows) {
  std::vector<const db::AssetRow*> batch;
  batch.reserve(rows.size());
  for (const auto& row : rows) batch.push_back(&row);
  return sync.put_assets("v1", batch).has_value();
}

// Every tenth row's upload covered at its revision.
bool cover_sessions(db::SyncDb& sync) {
  auto r = sync.with_conn_write("v1", [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
    auto done = conn.exec(
        "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, "
        "total_len, plain_hash, covered) SELECT asset, rev_counter, rev_actor, 'token', "
        "zeroblob(24), zeroblob(32), 1, zeroblob(32), 1 FROM sync_assets WHERE rowid % 10 = 0");
    if (!done) return std::unexpected(db::connection::store_error(done.error()));
    return {};
  });
  return r.has_value();
}

void BM_AssetRowsAndSets(benchmark::State& state) {
  constexpr int kRows = 50'000;
  const std::filesystem::path root = temp_root(std::filesystem::temp_directory_path());
  if (root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    db::SyncDb sync(root, {}, false);
    std::vector<db::AssetRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i, 1));
    if (!put_all(sync, rows) || !cover_sessions(sync)) {
      state.SkipWithError("the store could not be filled");
    } else {
      std::vector<double> millis;
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto listed = sync.asset_rows("v1");
        std::optional<db::AssetSets> sets;
        if (listed) {
          auto gathered = db::AssetSets::gather(sync, "v1", *listed, {}, 7);
          if (gathered) sets = std::move(*gathered);
        }
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!sets || listed->size() != kRows || sets->covered_current.size() != kRows / 10) {
          state.SkipWithError("the listing failed or was short");
          break;
        }
        benchmark::DoNotOptimize(sets);
      }
      nolvi::bench::report_percentiles(state, std::move(millis), "ms");
    }
  }
  std::filesystem::remove_all(root);
}

void put_batches(benchmark::State& state, const std::filesystem::path& parent) {
  constexpr int kRows = 10'000;
  const std::filesystem::path root = temp_root(parent);
  if (root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    db::SyncDb sync(root, {}, false);
    std::vector<double> millis;
    std::uint64_t round = 1;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<db::AssetRow> rows;
      rows.reserve(kRows);
      for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i, round));
      ++round;
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = put_all(sync, rows);
      millis.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!ok) {
        state.SkipWithError("a batch failed");
        break;
      }
    }
    nolvi::bench::report_percentiles(state, std::move(millis), "ms");
  }
  std::filesystem::remove_all(root);
}

void BM_PutAssetsOnDisk(benchmark::State& state) {
  put_batches(state, std::filesystem::temp_directory_path());
}
void BM_PutAssetsOnTmpfs(benchmark::State& state) { put_batches(state, "/dev/shm"); }

BENCHMARK(BM_AssetRowsAndSets)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PutAssetsOnDisk)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PutAssetsOnTmpfs)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
