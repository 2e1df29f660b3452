// The doctor's five checks of a sync store over a vault of 10,000 synced
// pages, each registered with its starting point and a file that matches
// it: every page restored, projected and compared with its file, every
// path looked up for a checkpoint and a file, then the three store reads.
//
//   build/bench/bench/nolvi_client_bench --benchmark_filter=doctor

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>

#include <fmt/format.h>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/doctor/doctor.hpp"
#include "client/features/sync/replica/replica.hpp"

namespace {

namespace sync = nolvi::features::sync;
namespace sp = nolvi::sync_protocol;

constexpr long kPages = 10'000;
constexpr std::uint64_t kActor = 7;
constexpr std::string_view kText = "# A page\n\nSome words, and a list:\n\n- one\n- two\n";

struct SyncedVault {
  std::filesystem::path root = nolvi::bench::make_sync_root("doctor");
  std::filesystem::path data = root / "data";
  std::filesystem::path vault = root / "vault";
  sp::VaultId sync_vault{};
  sp::Key key;
  bool ready = false;

  SyncedVault() {
    randombytes_buf(key.data(), key.size());
    sync_vault.fill(3);
    std::filesystem::create_directories(vault / "notes");
    sync::db::SyncDb store(data, {}, false);
    if (!store.store_vault_id("v1", sync_vault)) return;
    // One page taken in the way the app does it; the rest share its
    // starting point.
    auto page = store.ensure_page_id("v1", "notes/page-0.md");
    if (!page) return;
    auto restored = sync::replica::restore_page(store, "v1", sync_vault, *page, kActor, key);
    if (!restored) return;
    std::optional<sync::replica::PageReplica> slot = std::move(*restored);
    if (!sync::replica::ingest_page_edit(store, slot, key, "v1", kText)) return;
    auto filled = store.with_conn_write("v1", [&](nolvi::sqlstore::Connection& conn) {
      const std::string sql = fmt::format(
          "BEGIN;"
          "INSERT INTO page_registry (path, page_id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
          "SELECT i + 1 FROM n WHERE i < {}) SELECT 'notes/page-' || i || '.md', randomblob(16) "
          "FROM n;"
          "INSERT INTO sync_baselines SELECT page_id, (SELECT blob FROM sync_baselines LIMIT 1) "
          "FROM page_registry WHERE path != 'notes/page-0.md';"
          "COMMIT;",
          kPages - 1);
      auto r = conn.exec(sql);
      if (!r)
        return nolvi::Result<void>(std::unexpected(sync::db::connection::store_error(r.error())));
      return nolvi::Result<void>{};
    });
    if (!filled) return;
    for (long i = 0; i < kPages; ++i) {
      std::ofstream(vault / "notes" / fmt::format("page-{}.md", i), std::ios::binary) << kText;
    }
    ready = true;
  }
  ~SyncedVault() { std::filesystem::remove_all(root); }
};

void doctor_sync_checks_10k_pages(benchmark::State& state) {
  SyncedVault synced;
  if (!synced.ready) {
    state.SkipWithError("store not filled");
    return;
  }
  sync::db::SyncDb reader(synced.data, {}, true);
  for (auto _ : state) {
    auto checks = sync::doctor::run_sync_checks(reader, "v1", synced.vault, synced.sync_vault,
                                                synced.key, kActor);
    for (const auto& check : checks) {
      if (!std::holds_alternative<sync::doctor::Ok>(check.outcome)) {
        state.SkipWithError(("not clean: " + check.label).c_str());
        return;
      }
    }
  }
  state.counters["pages"] = static_cast<double>(kPages);
}
BENCHMARK(doctor_sync_checks_10k_pages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
