#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/page_write/sync_store.hpp"

// sync.db's page cache under a projection stretch: 1,024 pages whose
// baselines (17 KB each) are rewritten 256 a transaction, as the
// projection leg's largest stretches write them, each stretch committed,
// then every page's baseline read back, as a pull reads again what its
// inbound leg stored and the repair lane what its seat stored. Forms by
// the connection's cache in KiB: 2,000 is SQLite's default, under which a
// stretch's dirty pages spill into the file before the commit (one more
// journal flush) and the read-back goes to the file; 0 keeps the cache
// the store's opener sets. `StretchCacheAgain` repeats the default as the
// control for the machine's movement. Run with
// --benchmark_enable_random_interleaving=true and repetitions to alternate
// them; `strace -c -f -e trace=fdatasync,pread64` of one form counts its
// flushes and reads. The store sits below $TMPDIR (the ordinary disk,
// never tmpfs). Figures: wall time for the 1,024 pages, and the processor
// time a page.
namespace {

namespace sync = nolvi::features::sync;
using namespace nolvi::bench::page_write;

constexpr int kPages = 1'024;
constexpr int kStretch = 256;

struct Store : SyncStore {
  std::vector<sync::db::PageId> pages;
  std::vector<std::uint8_t> baseline = std::vector<std::uint8_t>(17 * 1024, 7);
  // What the opener left: PRAGMA cache_size's answer.
  std::string opened_cache;

  Store() : SyncStore("nolvi-bench-stretch-cache") {
    if (!db) return;
    auto cache =
        db->with_conn(kLocal, [](nolvi::sqlstore::Connection& c) -> nolvi::Result<std::string> {
          auto answer = c.query_text("PRAGMA cache_size");
          if (!answer || !*answer) return std::string();
          return **answer;
        });
    if (!cache || cache->empty()) return;
    opened_cache = *cache;
    pages = seed_pages(kPages, [&](int, const sync::db::PageId& page) {
      return db->store_encoded_baseline(kLocal, page, baseline).has_value();
    });
  }
  bool ready() const { return pages.size() == kPages; }
};

Store& store() {
  static Store s;
  return s;
}

bool set_cache(Store& s, std::int64_t kib) {
  const std::string size = kib == 0 ? s.opened_cache : fmt::format("-{}", kib);
  auto set = s.db->with_conn(kLocal, [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<bool> {
    return c.exec("PRAGMA cache_size=" + size).has_value();
  });
  return set && *set;
}

// One pass: every stretch stored and committed, then every baseline read
// back; false when a call failed. Each pass writes other bytes throughout
// (SQLite leaves a row's pages that an update leaves equal untouched), so
// every page of every baseline is a write.
bool pass(Store& s, std::uint8_t mark) {
  std::fill(s.baseline.begin(), s.baseline.end(), mark);
  for (int from = 0; from < kPages; from += kStretch) {
    sync::db::SyncDb::WriteBatch writes = s.db->batch_writes(kLocal);
    for (int i = from; i < std::min(kPages, from + kStretch); ++i) {
      if (!s.db->store_encoded_baseline(kLocal, s.pages[i], s.baseline)) return false;
    }
    if (!writes.commit()) return false;
  }
  for (const sync::db::PageId& page : s.pages) {
    auto back = s.db->load_baseline(kLocal, page);
    if (!back || !*back || (*back)->front() != mark) return false;
  }
  return true;
}

void stretch_cache(benchmark::State& state) {
  Store& s = store();
  if (!s.ready() || !set_cache(s, state.range(0))) {
    state.SkipWithError("the store could not be made");
    return;
  }
  static std::uint8_t mark = 0;
  double cpu = 0;
  std::size_t timed = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    if (!pass(s, ++mark)) {
      state.SkipWithError("a baseline did not store or read back");
      return;
    }
    cpu += cpu_seconds() - start;
    timed += kPages;
  }
  state.counters["cpu_us_a_page"] = timed == 0 ? 0 : cpu * 1e6 / static_cast<double>(timed);
}

void BM_StretchCache(benchmark::State& state) { stretch_cache(state); }
void BM_StretchCacheAgain(benchmark::State& state) { stretch_cache(state); }

BENCHMARK(BM_StretchCache)
    ->Arg(2'000)
    ->Arg(8 * 1024)
    ->Arg(16 * 1024)
    ->Arg(32 * 1024)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StretchCacheAgain)
    ->Arg(2'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
