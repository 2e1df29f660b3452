#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"

// The reads of a page's stored sync state digest, as a round makes them
// for every page it meets, over a store of 10,000 pages with six frames
// each (actors 0 to 2), a collection checkpoint on every other page and a
// confirmation per actor on every third. /0 reads each page's state digest
// under read batches of 64 pages (a projection commit's agreements); /1
// each page's merge digest on its own (a kept projection's, or a framed
// page's check). The control, /2, asks each page whether it has a
// baseline on its own, a statement neither digest form shares.
namespace {

namespace sync = nolvi::features::sync;

constexpr long kPages = 10000;
constexpr long kFrames = 6;
constexpr std::size_t kBatch = 64;

struct Store {
  nolvi::bench::SyncRoot root{"state-digest"};
  std::optional<sync::db::SyncDb> db;
  std::vector<sync::db::PageId> pages;

  Store() {
    if (!nolvi::bench::fill_sync_store(root.path, kPages, kFrames)) return;
    db.emplace(root.path, nolvi::kernel::exhaustion::ExhaustionState{}, false);
    auto extra =
        db->with_conn_write("v1", [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
          auto r = conn.exec(
              "BEGIN;"
              "INSERT INTO sync_gc SELECT page_id, randomblob(24), randomblob(24), randomblob(8)"
              "  FROM page_registry WHERE rowid % 2 = 0;"
              "INSERT INTO sync_confirmed (page, actor, through, advisory, reship_from)"
              "  SELECT page_id, a.actor, 4, randomblob(16), CASE a.actor WHEN 1 THEN 2 END"
              "  FROM page_registry, (SELECT 0 AS actor UNION ALL SELECT 1 UNION ALL SELECT 2) a"
              "  WHERE page_registry.rowid % 3 = 0;"
              "COMMIT;");
          if (!r) return std::unexpected(sync::db::connection::store_error(r.error()));
          return {};
        });
    if (!extra) return;
    auto paths = db->registry_paths("v1");
    if (!paths) return;
    for (const std::string& path : *paths) {
      auto page = db->page_id_for_path("v1", path);
      if (!page || !*page) return;
      pages.push_back(**page);
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_PageStateDigest(benchmark::State& state) {
  Store& s = store();
  if (s.pages.size() != static_cast<std::size_t>(kPages)) {
    state.SkipWithError("the store was not filled");
    return;
  }
  const long form = state.range(0);
  for (auto _ : state) {
    std::size_t read = 0;
    for (std::size_t at = 0; at < s.pages.size(); at += kBatch) {
      const std::size_t end = std::min(s.pages.size(), at + kBatch);
      std::optional<sync::db::SyncDb::ReadBatch> reads;
      if (form == 0) reads.emplace(s.db->batch_reads("v1"));
      for (std::size_t n = at; n < end; ++n) {
        if (form == 0) {
          read += s.db->page_state_digest("v1", s.pages[n]) ? 1 : 0;
        } else if (form == 1) {
          read += s.db->page_merge_digest("v1", s.pages[n]) ? 1 : 0;
        } else {
          auto has = s.db->has_baseline("v1", s.pages[n]);
          read += has && *has ? 1 : 0;
        }
      }
    }
    if (read != s.pages.size()) state.SkipWithError("a read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(s.pages.size()));
}
BENCHMARK(BM_PageStateDigest)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
