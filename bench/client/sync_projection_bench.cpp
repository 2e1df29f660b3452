#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/base/path_text.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "percentiles.hpp"

// A page file written from its merged sync state, as the projection leg
// does for each changed page: the state projected through the page's
// baseline, the file checked and written atomically with its flush to the
// device, a "projection" revision captured in history.db, and the new
// baseline stored. The vault holds 1,000 pages of 40 list items whose
// merged state gained a line the file does not hold yet; every timed call
// writes one of them. The replicas stay resident, as they do across a
// round. The vault and the stores sit on disk (/tmp) or on tmpfs
// (/dev/shm), which shows what the flushes cost. Figures: p50 and p99 of
// one page, wall-clock.
namespace {

namespace sync = nolvi::features::sync;

constexpr int kPages = 1'000;
constexpr std::string_view kLocal = "v1";

std::string page_path(int i) { return "notes/page-" + std::to_string(i) + ".md"; }

std::string page_text(int i, bool edited) {
  std::string text = "# Page " + std::to_string(i) + "\n\n";
  for (int item = 0; item < 40; ++item) {
    text += "- item " + std::to_string(item) + " of page " + std::to_string(i) + "\n";
  }
  if (edited) text += "- one more line\n";
  return text;
}

void project(benchmark::State& state, const std::filesystem::path& parent) {
  std::string pattern = (parent / "nolvi-bench-projection-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root(pattern);
  {
    const std::filesystem::path folder = root / "vault";
    std::filesystem::create_directories(folder / "notes");
    auto account = sync::account::open_or_degrade(root, {});
    auto actor = account->device_actor_id();
    sync::db::SyncDb db(root / "data", {}, false);
    nolvi::features::history::db::HistoryDb history(root / "data", {});
    auto slot = history.slot(kLocal);
    sync::db::VaultId vault{};
    vault.fill(1);
    if (!actor || !db.store_vault_id(kLocal, vault) || !slot ||
        !nolvi::features::history::db::open_history_connection(history, **slot)) {
      state.SkipWithError("the stores could not be made");
      std::filesystem::remove_all(root);
      return;
    }
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes.fill(7);
    const nolvi::sync_protocol::Key key{std::span<const std::uint8_t, 32>(key_bytes)};

    // Each page seeded from its file, then given the edit its file lacks.
    std::vector<sync::replica::PageReplica> replicas;
    replicas.reserve(kPages);
    bool ready = true;
    for (int i = 0; i < kPages && ready; ++i) {
      auto page = db.ensure_page_id(kLocal, page_path(i));
      auto restored =
          page ? sync::replica::restore_page(db, kLocal, vault, *page, *actor, key)
               : nolvi::Result<sync::replica::PageReplica>(std::unexpected(page.error()));
      if (!restored) {
        state.SkipWithError("a page could not be registered");
        ready = false;
        break;
      }
      std::optional<sync::replica::PageReplica> resident(std::move(*restored));
      if (!sync::replica::ingest_page_edit(db, resident, key, kLocal, page_text(i, false)) ||
          !sync::replica::ingest_page_edit(db, resident, key, kLocal, page_text(i, true))) {
        state.SkipWithError("a page could not be seeded");
        ready = false;
        break;
      }
      std::ofstream(folder / page_path(i), std::ios::binary) << page_text(i, false);
      replicas.push_back(std::move(*resident));
    }

    nolvi::kernel::fs::FileWriteLock write_lock;
    nolvi::kernel::exhaustion::ExhaustionState exhaustion;
    const sync::drive::page_write::PageWriteStores stores{write_lock, db, exhaustion, &history,
                                                          account.get()};
    std::vector<double> micros;
    int next = 0;
    for (auto _ : state) {
      if (!ready) break;
      const int i = next++;
      const std::string path = page_path(i);
      const std::uint64_t expected = nolvi::base::fnv1a64(page_text(i, false));
      const auto start = std::chrono::steady_clock::now();
      auto wrote = sync::drive::page_write::write_page_from_register(
          replicas[static_cast<std::size_t>(i)], stores, kLocal, folder, path, expected, false);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!wrote || *wrote != sync::drive::page_write::PageWrite::Written) {
        state.SkipWithError("a page was not written");
        break;
      }
    }
    nolvi::bench::report_percentiles(state, std::move(micros), "us");
  }
  std::filesystem::remove_all(root);
}

void BM_ProjectChangedPageOnDisk(benchmark::State& state) {
  project(state, std::filesystem::temp_directory_path());
}
void BM_ProjectChangedPageOnTmpfs(benchmark::State& state) { project(state, "/dev/shm"); }

BENCHMARK(BM_ProjectChangedPageOnDisk)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kPages)
    ->UseRealTime();
BENCHMARK(BM_ProjectChangedPageOnTmpfs)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kPages)
    ->UseRealTime();

}  // namespace
