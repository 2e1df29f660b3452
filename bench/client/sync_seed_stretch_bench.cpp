#include <benchmark/benchmark.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench/cache_db/synthetic_vault.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/seed.hpp"
#include "sync_fill.hpp"

// The store writes of the first ingest of new pages, as a vault's first
// upload makes them: for each page its owed-snapshot mark and its seeded
// baseline (the synthetic vault's pages, bench/cache_db/synthetic_vault.hpp,
// seeded and encoded before the timing), each a write of its own, the
// pages' writes sharing one commit a stretch at a time (journal DELETE,
// synchronous FULL, on disk under the temporary folder). One iteration
// seeds 1,024 pages new to the store. "64" commits every 64 pages, "512"
// every 512; "64Again" is the first form again, an A/A control for the
// run's drift. Figures: wall-clock (real time: the flushes are waits) and
// processor of one iteration.
namespace {

namespace db = nolvi::features::sync::db;

constexpr int kPagesAnIteration = 1'024;
constexpr std::string_view kLocal = "v1";

db::PageId numbered(std::uint64_t n) { return nolvi::bench::numbered_page(n, 1); }

const std::vector<db::Bytes>& seeded_baselines() {
  static const std::vector<db::Bytes> out = [] {
    std::vector<db::Bytes> encoded;
    encoded.reserve(kPagesAnIteration);
    for (int i = 0; i < kPagesAnIteration; ++i) {
      auto seeded = nolvi::sync_mappings::seed::seed_baseline(nolvi::cache_bench::page_text(i));
      if (!seeded) std::abort();
      encoded.push_back(nolvi::sync_mappings_wire::codec::encode_baseline(*seeded));
    }
    return encoded;
  }();
  return out;
}

void seed_stretches(benchmark::State& state, int stretch) {
  const std::vector<db::Bytes>& baselines = seeded_baselines();
  nolvi::bench::SyncRoot root("seed-stretch");
  db::SyncDb sync(root.path, {}, false);
  std::uint64_t next = 0;
  for (auto _ : state) {
    bool ok = true;
    for (int start = 0; start < kPagesAnIteration && ok; start += stretch) {
      auto batch = sync.batch_writes(kLocal);
      for (int i = start; i < start + stretch && i < kPagesAnIteration && ok; ++i) {
        const db::PageId page = numbered(next++);
        ok = sync.owe_snapshots(kLocal, std::span(&page, 1)).has_value() &&
             sync.store_encoded_baseline(kLocal, page, baselines[i]).has_value();
      }
      ok = ok && batch.commit().has_value();
    }
    if (!ok) {
      state.SkipWithError("a stretch failed");
      break;
    }
  }
}

void BM_SeedStretch64(benchmark::State& state) { seed_stretches(state, 64); }
void BM_SeedStretch512(benchmark::State& state) { seed_stretches(state, 512); }
void BM_SeedStretch64Again(benchmark::State& state) { seed_stretches(state, 64); }

BENCHMARK(BM_SeedStretch64)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_SeedStretch512)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_SeedStretch64Again)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
