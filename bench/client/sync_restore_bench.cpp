// Restoring a page that is not resident, one page at a time, as a round
// over many changed pages does: 256 notes of about 5 KB in a sync store on
// the machine's disk (the temporary folder), each with its baseline and the
// frame of one edit (as a page changed once on the other device),
// restored in turn, whole (the engine seeded and
// every frame replayed) and frames only (the drain's "have"). Beside them,
// a control of code a restore does not own: the same pages' frame rows and
// frontier read by the store's own calls. Figures: the processor time of
// the calling thread a call (mean, p50 and p99, microseconds), which is
// steadier on a shared machine than the wall clock.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/replica/replica.hpp"
#include "note_store.hpp"
#include "percentiles.hpp"

namespace {

namespace db = nolvi::features::sync::db;
namespace replica = nolvi::features::sync::replica;
namespace engine = nolvi::sync_engine;

constexpr engine::ActorId kOwn = nolvi::bench::NoteStore::kOwn;
const db::VaultId kVault{0xa0};
constexpr int kPages = 256;
constexpr int kEdits = 1;

using nolvi::bench::thread_us;

replica::Key frame_key() { return nolvi::bench::NoteStore::key_of(9); }

nolvi::bench::NoteStore& store() {
  static nolvi::bench::NoteStore s("restore", kVault, kPages, kEdits, 0x5e, 9);
  return s;
}

db::PageId page_id(int n) { return store().page(n); }

// Runs `call` on the pages in turn, one page a timed call.
template <class Call>
void each_page(benchmark::State& state, Call call) {
  nolvi::bench::NoteStore& s = store();
  if (!s.filled) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  std::vector<double> us;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const double start = thread_us();
    const bool ok = call(*s.sync, page_id(n));
    const double took = thread_us() - start;
    n = (n + 1) % kPages;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    us.push_back(took);
    total += took;
    state.SetIterationTime(took / 1e6);
  }
  if (!us.empty()) state.counters["mean_us"] = total / static_cast<double>(us.size());
  nolvi::bench::report_percentiles(state, std::move(us), "us");
}

// One of the two restores, `restore_page` or `restore_page_frames`.
using Restore = nolvi::Result<replica::PageReplica> (*)(db::SyncDb&, std::string_view,
                                                        const db::VaultId&, const db::PageId&,
                                                        engine::ActorId, const replica::Key&);

void BM_RestoreNote(benchmark::State& state, Restore restore) {
  const replica::Key key = frame_key();
  each_page(state, [&](db::SyncDb& sync, const db::PageId& page) {
    auto r = restore(sync, "v1", kVault, page, kOwn, key);
    if (r) benchmark::DoNotOptimize(r->next_seq);
    return r.has_value();
  });
}

// The control: store calls a restore makes but does not own.
void BM_ControlReadFramesAndFrontier(benchmark::State& state) {
  each_page(state, [](db::SyncDb& sync, const db::PageId& page) {
    auto frames = sync.page_frames("v1", page);
    auto frontier = sync.frontier("v1", page);
    if (frames) benchmark::DoNotOptimize(frames->size());
    return frames.has_value() && frontier.has_value();
  });
}

BENCHMARK(BM_ControlReadFramesAndFrontier)
    ->UseManualTime()
    ->Iterations(4 * kPages)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RestoreNote, Whole, &replica::restore_page)
    ->UseManualTime()
    ->Iterations(4 * kPages)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RestoreNote, FramesOnly, &replica::restore_page_frames)
    ->UseManualTime()
    ->Iterations(4 * kPages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
