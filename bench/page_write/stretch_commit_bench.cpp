#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/page_write/sync_store.hpp"
#include "client/kernel/fs/staged_write.hpp"

// The file and store work of the projection leg's stretches over 1,024
// written pages of 5 KB, as a recovery or a large pull does it: each
// stretch stages its pages' files beside them, flushes them together on a
// few threads, renames each into place, flushes the folders from the
// write batch's guard and commits the pages' baselines (17 KB each) in
// one sync.db transaction. Forms by (pages a stretch, flush threads):
// 64 on 8 threads is the leg's first stretch, 256 on 8 or 16 its largest;
// `StretchesAgain` repeats the first form as the control for the
// machine's movement. Run with --benchmark_enable_random_interleaving=true
// and repetitions to alternate them. The vault and store sit below
// $TMPDIR (the ordinary disk, never tmpfs). Figures: wall time for the
// 1,024 pages, and the processor time a page.
namespace {

namespace sync = nolvi::features::sync;
namespace fs = nolvi::kernel::fs;
using namespace nolvi::bench::page_write;

constexpr int kPages = 1'024;

struct Store : SyncStore {
  std::filesystem::path vault;
  std::string text = std::string(5 * 1024, 'x');
  std::vector<std::uint8_t> baseline = std::vector<std::uint8_t>(17 * 1024, 7);

  Store() : SyncStore("nolvi-bench-stretch-commit") {
    if (!db) return;
    vault = root / "vault";
    std::filesystem::create_directories(vault);
  }
  bool ready() const { return db.has_value(); }
};

Store& store() {
  static Store s;
  return s;
}

// One pass over every page; false when a step failed. Each pass writes
// other bytes, so every baseline is a write.
bool pass(Store& s, std::size_t stretch, unsigned threads, std::uint8_t mark) {
  s.baseline[0] = mark;
  s.text[0] = static_cast<char>('a' + mark % 26);
  for (std::size_t from = 0; from < kPages; from += stretch) {
    const std::size_t to = std::min<std::size_t>(kPages, from + stretch);
    std::vector<fs::StagedWrite> staged;
    for (std::size_t n = from; n < to; ++n) {
      auto write = fs::stage_write_in_vault(s.vault, page_path(static_cast<int>(n)), s.text);
      if (!write) return false;
      staged.push_back(std::move(*write));
    }
    fs::flush_staged(staged, fs::sync_file, threads);
    fs::FolderFlushes folders;
    sync::db::SyncDb::WriteBatch writes = s.db->batch_writes(kLocal);
    writes.guard([&] { return folders.flush(); });
    for (std::size_t n = from; n < to; ++n) {
      // The page's id, made at the first pass and read at the others, as
      // the leg reads it.
      auto page = s.db->ensure_page_id(kLocal, page_path(static_cast<int>(n)));
      if (!page || !staged[n - from].install(&folders)) return false;
      if (!s.db->store_encoded_baseline(kLocal, *page, s.baseline)) return false;
    }
    if (!writes.commit()) return false;
  }
  return true;
}

void stretches(benchmark::State& state) {
  Store& s = store();
  if (!s.ready()) {
    state.SkipWithError("the store could not be made");
    return;
  }
  const auto stretch = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  static std::uint8_t mark = 0;
  double cpu = 0;
  std::size_t timed = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    if (!pass(s, stretch, threads, ++mark)) {
      state.SkipWithError("a page's write failed");
      return;
    }
    cpu += cpu_seconds() - start;
    timed += kPages;
  }
  state.counters["cpu_us_a_page"] = timed == 0 ? 0 : cpu * 1e6 / static_cast<double>(timed);
}

void BM_Stretches(benchmark::State& state) { stretches(state); }
void BM_StretchesAgain(benchmark::State& state) { stretches(state); }

BENCHMARK(BM_Stretches)
    ->Args({64, 8})
    ->Args({128, 8})
    ->Args({256, 8})
    ->Args({256, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StretchesAgain)
    ->Args({64, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
