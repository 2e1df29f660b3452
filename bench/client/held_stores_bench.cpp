/*
 * Times one full scan of a store base made in a fresh temporary folder. Base builds the folders,
 * the two stores and the loaded configuration once, outside the timed loop, and each iteration
 * then scans that same data. The scan's identity count is checked against the number of folders
 * made, so a walk that misses some is reported as an error.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/kernel/config/app_state.hpp"

// The store-base walk over 1,000 store folders, each with a sync store
// naming a synced vault, none of them configured: every folder is listed,
// looked at for staged leftovers and opened for its identity, and its root
// row read from the account store.
namespace {

namespace fs = std::filesystem;
namespace sync = nolvi::features::sync;

struct Base {
  fs::path dir;
  std::shared_ptr<sync::account::Store> store;
  std::unique_ptr<sync::db::SyncDb> db;
  std::optional<nolvi::kernel::config::AppState> state;

  explicit Base(int folders) {
    std::string pattern = (fs::temp_directory_path() / "nolvi-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "data");
    store =
        sync::account::open_or_degrade(dir / "data", nolvi::kernel::exhaustion::ExhaustionState());
    db = std::make_unique<sync::db::SyncDb>(dir / "data",
                                            nolvi::kernel::exhaustion::ExhaustionState(), false);
    for (int i = 0; i < folders; ++i) {
      nolvi::sync_protocol::VaultId vault{};
      // The index is split over two bytes so that each folder gets a different vault id: folder
      // 999 gives 3 and 231. Ids would repeat from 65,536 folders on.
      vault[0] = static_cast<std::uint8_t>(i >> 8);
      vault[1] = static_cast<std::uint8_t>(i);
      const std::string folder = "store" + std::to_string(i);
      (void)db->store_vault_id(folder, vault);
      (void)db->close_vault(folder);
    }
    std::ofstream(dir / "config.toml") << "version = 1\n";
    auto loaded = nolvi::kernel::config::AppState::load_from(dir / "config.toml");
    // Left empty when loading fails, which the benchmark must check before it dereferences the
    // state.
    if (loaded) state.emplace(std::move(*loaded));
  }
  ~Base() {
    // Members are destroyed only after this body, so without the resets the folder would be
    // removed while both were still held.
    db.reset();
    store.reset();
    std::error_code ec;
    // The error code overload reports a failed removal without throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
};

void BM_WalkStoreBase(benchmark::State& state) {
  Base base(static_cast<int>(state.range(0)));
  if (!base.state) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  for (auto _ : state) {
    auto scan = sync::recovery::held::scan_store_base(*base.db, *base.store, *base.state);
    if (!scan || scan->identities.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("the walk did not find every store");
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_WalkStoreBase)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
