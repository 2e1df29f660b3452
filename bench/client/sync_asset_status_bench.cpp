#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "percentiles.hpp"

// The attachment status list of one vault: `gather_asset_states` over
// 50,000 asset rows, as `sync_asset_status` answers it and the scheduled
// round counts its totals. Each row has both halves (the register with an
// uploaded blob, the local file with a hash); one in ten is a tombstone
// kept at its path, one in 50 shares a path with another identity, one in
// 20 holds bytes this device still owes, 5,000 rows have a covered upload
// session, and 100 paths are in flight. The store sits in the temporary
// folder. Figures: p50 and p99 of one gathering (read, sort, classify,
// entries, totals), wall-clock.
namespace {

namespace db = nolvi::features::sync::db;
namespace asset_status = nolvi::features::sync::asset_status;
namespace state = nolvi::features::sync::drive::state;

constexpr int kRows = 50'000;
constexpr std::uint64_t kActor = 7;

db::AssetId id_of(int i) {
  db::AssetId id{};
  for (std::size_t b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  id[15] = 0xa5;
  return id;
}

std::string path_of(int i) {
  const int named = i % 50 == 1 ? i - 1 : i;
  return "assets/folder-" + std::to_string(named % 61) + "/image-" + std::to_string(named) + ".png";
}

db::AssetRow row_of(int i) {
  db::AssetRow row;
  row.asset = id_of(i);
  row.path = path_of(i);
  db::AssetBlobRef blob{};
  blob.seal.fill(3);
  blob.nonce.fill(4);
  blob.total_len = 40'000 + i;
  row.reg = db::AssetRegister{{1'000u + i, 9}, row.path, {}, 40'000, i % 10 == 0, blob, {}};
  row.reg->hash.fill(static_cast<std::uint8_t>(i));
  row.local = db::AssetLocal{40'000, 1'700'000'000'000 + i, row.reg->hash};
  row.materialized = row.reg->revision;
  if (i % 20 == 3) {
    // New bytes here that the register does not have yet.
    row.local->hash->fill(static_cast<std::uint8_t>(i + 1));
    row.reg->revision.actor = kActor;
  }
  return row;
}

std::filesystem::path temp_root() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nolvi-bench-status-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool fill(db::SyncDb& sync) {
  std::vector<db::AssetRow> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i));
  std::vector<const db::AssetRow*> batch;
  batch.reserve(rows.size());
  for (const auto& row : rows) batch.push_back(&row);
  if (!sync.put_assets("v1", batch)) return false;
  auto covered =
      sync.with_conn_write("v1", [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
        auto done = conn.exec(
            "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, "
            "sha256, total_len, plain_hash, covered) SELECT asset, rev_counter, rev_actor, "
            "'token', zeroblob(24), zeroblob(32), 1, zeroblob(32), 1 FROM sync_assets WHERE "
            "rowid % 10 = 0");
        if (!done) return std::unexpected(db::connection::store_error(done.error()));
        return {};
      });
  return covered.has_value();
}

void BM_SyncAssetStatus(benchmark::State& bench) {
  const std::filesystem::path root = temp_root();
  if (root.empty()) {
    bench.SkipWithError("no temporary folder");
    return;
  }
  {
    db::SyncDb sync(root, {}, false);
    state::SyncState sync_state;
    for (int i = 0; i < 100; ++i) (void)state::vault_entry(sync_state, "v1", path_of(i * 7), true);
    if (!fill(sync)) {
      bench.SkipWithError("the store could not be filled");
    } else {
      std::vector<double> millis;
      for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = asset_status::gather_asset_states(sync, &sync_state, "v1", kActor);
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!reply || reply->totals.total != kRows) {
          bench.SkipWithError("the gathering failed or was short");
          break;
        }
        benchmark::DoNotOptimize(reply);
      }
      nolvi::bench::report_percentiles(bench, std::move(millis), "ms");
    }
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_SyncAssetStatus)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
