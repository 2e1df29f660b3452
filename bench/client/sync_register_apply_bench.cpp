#include <benchmark/benchmark.h>

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/sync/drive/assets/assets.hpp"
#include "percentiles.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/seal.hpp"

// One page of the asset register applied as a round's poll serves it: 512
// sealed records over a store of 50,000 asset rows. Half the records are
// newer revisions of rows the store holds (each an edit by another device,
// no local file to settle), half name assets the store has never seen.
// Every record is opened, framed, checked, read and written, and the page
// ends with the cursor write. Each record's row is its own commit, so the
// store's disk decides most of the figure: the store sits in the temporary
// folder (TMPDIR=/dev/shm puts it on tmpfs and leaves the work itself).
// Figures: p50 and p99 of one page, wall-clock.
namespace {

namespace fs = std::filesystem;
namespace assets = nolvi::features::sync::drive::assets;
namespace db = nolvi::features::sync::db;
namespace sp = nolvi::sync_protocol;

constexpr int kRows = 50'000;
constexpr int kPage = 512;
constexpr std::uint64_t kPeer = 9;
const sp::Id16 kVault = [] {
  sp::Id16 id;
  id.fill(1);
  return id;
}();

db::AssetId id_of(int i) {
  db::AssetId id{};
  for (std::size_t b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  id[15] = 0x5a;
  return id;
}

std::string path_of(int i) {
  return "assets/folder-" + std::to_string(i % 61) + "/image-" + std::to_string(i) + ".png";
}

db::AssetRow row_of(int i) {
  db::AssetRow row;
  row.asset = id_of(i);
  row.path = path_of(i);
  row.reg = db::AssetRegister{{1, kPeer}, row.path, {}, 40'000, false, std::nullopt, {}};
  row.reg->hash.fill(static_cast<std::uint8_t>(i));
  return row;
}

nolvi::features::sync::relay_client::AssetRecord record_of(const sp::Key& key, int i,
                                                           std::uint64_t counter) {
  nolvi::features::sync::relay_client::AssetRecord r;
  r.asset = id_of(i);
  r.revision = {counter, kPeer};
  randombytes_buf(r.nonce.data(), r.nonce.size());
  sp::Digest hash;
  hash.fill(static_cast<std::uint8_t>(counter));
  const auto plain = sp::assets::encode_asset_entry({path_of(i), hash, std::nullopt, 41'000, 0});
  r.ciphertext = sp::seal::seal_asset(key, r.nonce, false, kVault, r.asset, counter, kPeer,
                                      sp::ByteView(plain));
  nolvi::features::sync::relay_client::AssetBlobRef blob;
  blob.seal.fill(3);
  blob.total_len = 41'040;
  r.blob = blob;
  return r;
}

void BM_ApplyRegisterPage(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "nolvi-bench-register-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = pattern;
  fs::create_directories(root / "vault");
  {
    nolvi::kernel::exhaustion::ExhaustionState exhaustion;
    db::SyncDb sync(root / "data", exhaustion, false);
    nolvi::kernel::fs::FileWriteLock lock;
    sp::Key key;
    key.data()[0] = 5;
    std::vector<db::AssetRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i));
    std::vector<const db::AssetRow*> batch;
    for (const auto& row : rows) batch.push_back(&row);
    if (!sync.put_assets("v1", batch)) {
      state.SkipWithError("the store could not be filled");
    } else {
      std::vector<double> millis;
      std::uint64_t round = 1;
      int fresh = kRows;
      for (auto _ : state) {
        state.PauseTiming();
        ++round;
        assets::apply::RegisterPage page;
        page.through = round * kPage;
        for (int k = 0; k < kPage / 2; ++k) {
          page.records.push_back(
              record_of(key, static_cast<int>((round * 97 + k * 191) % kRows), round));
          page.records.push_back(record_of(key, fresh++, round));
        }
        std::vector<std::string> kept, restored;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto applied =
            assets::apply::apply_asset_registers(sync, lock, exhaustion, "v1", kVault, key, 7,
                                                 root / "vault", page, kept, restored, nullptr);
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!applied || applied->rows_written != kPage) {
          state.SkipWithError("the page did not apply whole");
          break;
        }
      }
      nolvi::bench::report_percentiles(state, std::move(millis), "ms");
    }
  }
  fs::remove_all(root);
}

BENCHMARK(BM_ApplyRegisterPage)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
