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

#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/sync/replica/replica.hpp"
#include "percentiles.hpp"
#include "sync_fill.hpp"

namespace {

namespace db = nolvi::features::sync::db;
namespace replica = nolvi::features::sync::replica;
namespace engine = nolvi::sync_engine;

constexpr engine::ActorId kOwn = 5;
const db::VaultId kVault{0xa0};
constexpr int kPages = 256;
constexpr int kEdits = 1;

replica::Key frame_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(9);
  return replica::Key{std::span<const std::uint8_t, 32>(bytes)};
}

double thread_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

db::PageId page_id(int n) {
  db::PageId id{};
  id[0] = 0x5e;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Note `n` of about 5 KB, a heading then paragraphs, as the changed-pages
// program writes them; edit e (from 1) rewrites paragraph e.
std::string note_text(int n, int edit) {
  std::string text = "# Page " + std::to_string(n) + "\n";
  for (int p = 0; text.size() < 5000; ++p) {
    text += "\nParagraph " + std::to_string(p) + " of page " + std::to_string(n) +
            (edit != 0 && p == edit ? " (changed in edit " + std::to_string(edit) + ")" : "") +
            ": a few words that make a note look like one, with a [[link]], a #tag and a "
            "sentence or two more, so that the paragraph reads as ordinary prose.\n";
  }
  return text;
}

struct Store {
  nolvi::bench::SyncRoot root{"restore"};
  std::optional<db::SyncDb> sync;
  bool filled = false;
  Store() {
    if (root.path.empty()) return;
    sync.emplace(root.path, nolvi::kernel::exhaustion::ExhaustionState{}, false);
    const replica::Key key = frame_key();
    for (int n = 0; n < kPages; ++n) {
      auto restored = replica::restore_page(*sync, "v1", kVault, page_id(n), kOwn, key);
      if (!restored) return;
      std::optional<replica::PageReplica> slot(std::move(*restored));
      for (int edit = 0; edit <= kEdits; ++edit) {
        if (!slot || !replica::ingest_page_edit(*sync, slot, key, "v1", note_text(n, edit))) return;
      }
    }
    filled = true;
  }
};

Store& store() {
  static Store s;
  return s;
}

// Runs `call` on the pages in turn, one page a timed call.
template <class Call>
void each_page(benchmark::State& state, Call call) {
  Store& s = store();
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
