// A round's restores of pages that are not resident, many in a row: 2,000
// notes of about 5 KB in a sync store on the machine's disk (the temporary
// folder), each with its baseline and the frames of one edit, as a pull of
// many changed pages leaves them when their merge states do not fit the
// residency budget. Each timed run takes every page in turn, as the drain
// and then the projection leg do:
//   Drain       the page's replica restored whole (engine seeded, frames
//               replayed);
//   Projection  restored whole, its baseline read and the page projected,
//               as the projection leg does for a page it must rebuild;
//   ProjectKept the projection alone, of replicas kept in memory.
// Beside them, a control of code neither owns: the same pages' frame rows
// and frontier read by the store's own calls. Figures: the calling thread's
// processor time a page (microseconds), over the whole run, which is
// steadier on a shared machine than the wall clock.
//
//   nolvi_client_bench --benchmark_filter=RestoreRun
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/replica/replica.hpp"
#include "note_store.hpp"
#include "sync-mappings/project.hpp"

namespace {

namespace db = nolvi::features::sync::db;
namespace replica = nolvi::features::sync::replica;
namespace engine = nolvi::sync_engine;

constexpr engine::ActorId kOwn = nolvi::bench::NoteStore::kOwn;
const db::VaultId kVault{0xb0};
constexpr int kPages = 2000;

using nolvi::bench::thread_us;

replica::Key frame_key() { return nolvi::bench::NoteStore::key_of(7); }

nolvi::bench::NoteStore& store() {
  static nolvi::bench::NoteStore s("restore-run", kVault, kPages, 1, 0x7a, 7);
  return s;
}

db::PageId page_id(int n) { return store().page(n); }

// Runs `call` on every page in turn, one run a timed iteration.
template <class Call>
void each_run(benchmark::State& state, Call call) {
  nolvi::bench::NoteStore& s = store();
  if (!s.filled) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  nolvi::bench::time_runs(state, kPages, "a call failed", [&] {
    bool ok = true;
    for (int n = 0; n < kPages && ok; ++n) ok = call(*s.sync, page_id(n));
    return ok;
  });
}

void BM_RestoreRunDrain(benchmark::State& state) {
  const replica::Key key = frame_key();
  each_run(state, [&](db::SyncDb& sync, const db::PageId& page) {
    auto r = replica::restore_page(sync, "v1", kVault, page, kOwn, key);
    if (r) benchmark::DoNotOptimize(r->next_seq);
    return r.has_value();
  });
}

// The projection of a rebuilt replica, with the layout it keeps when it
// keeps one.
template <class R>
auto project_restored(const R& r, const nolvi::sync_mappings::Baseline& baseline) {
  if constexpr (requires { r.layout; }) {
    return nolvi::sync_mappings::project::project_page(r.engine, baseline.blocks, r.layout);
  } else {
    return nolvi::sync_mappings::project::project_page(r.engine, baseline.blocks);
  }
}

void BM_RestoreRunProjection(benchmark::State& state) {
  const replica::Key key = frame_key();
  each_run(state, [&](db::SyncDb& sync, const db::PageId& page) {
    auto r = replica::restore_page(sync, "v1", kVault, page, kOwn, key);
    if (!r) return false;
    auto baseline = sync.load_decoded_baseline("v1", page);
    if (!baseline || !*baseline) return false;
    auto projected = project_restored(*r, **baseline);
    if (projected) benchmark::DoNotOptimize(projected->text.size());
    return projected.has_value();
  });
}

// The projection alone, of replicas already in memory (the first 256
// pages, restored once and kept), each through its decoded baseline.
void BM_RestoreRunProjectKept(benchmark::State& state) {
  constexpr int kKept = 256;
  const replica::Key key = frame_key();
  nolvi::bench::NoteStore& s = store();
  if (!s.filled) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  std::vector<replica::PageReplica> kept;
  std::vector<nolvi::sync_mappings::Baseline> baselines;
  for (int n = 0; n < kKept; ++n) {
    auto r = replica::restore_page(*s.sync, "v1", kVault, page_id(n), kOwn, key);
    auto baseline = s.sync->load_decoded_baseline("v1", page_id(n));
    if (!r || !baseline || !*baseline) {
      state.SkipWithError("a restore failed");
      return;
    }
    kept.push_back(std::move(*r));
    baselines.push_back(std::move(**baseline));
  }
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double start = thread_us();
    for (int n = 0; n < kKept; ++n) {
      auto projected = project_restored(kept[n], baselines[n]);
      if (!projected) {
        state.SkipWithError("a projection failed");
        return;
      }
      benchmark::DoNotOptimize(projected->text.size());
    }
    const double took = thread_us() - start;
    total += took;
    ++runs;
    state.SetIterationTime(took / 1e6);
  }
  if (runs > 0) state.counters["us_a_page"] = total / static_cast<double>(runs * kKept);
}

// The control: store calls a restore makes but does not own.
void BM_RestoreRunControl(benchmark::State& state) {
  each_run(state, [](db::SyncDb& sync, const db::PageId& page) {
    auto frames = sync.page_frames("v1", page);
    auto frontier = sync.frontier("v1", page);
    if (frames) benchmark::DoNotOptimize(frames->size());
    return frames.has_value() && frontier.has_value();
  });
}

BENCHMARK(BM_RestoreRunControl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreRunDrain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreRunProjection)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreRunProjectKept)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
