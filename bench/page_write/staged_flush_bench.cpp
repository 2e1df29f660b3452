#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/page_write/bench_vault.hpp"
#include "client/kernel/fs/staged_write.hpp"

// How a stretch of N staged page files of 5 KB reaches the device, from
// the staging to the renames and the folders' flush, as the projection leg
// does it: each file flushed by its own flush on 8 threads
// (`StagedFlushEach`), or the file system flushed once for them all
// (`StagedFlushWhole`), for N = 1, 8, 16, 32, 64 and 256, the pages laid
// out as a recovery writes them, in path order through folders of 200
// pages (the synthetic vault's 10,000 in 50), so a stretch renames into
// one or two folders. `StagedFlushEachAgain` repeats `StagedFlushEach` at
// 64 as the control for the machine's movement. Run with
// --benchmark_enable_random_interleaving=true and repetitions to alternate
// them. The vault sits below $TMPDIR (the ordinary disk, never tmpfs); a
// whole flush also writes out whatever other programs left unwritten on
// that file system, as it would in use. Figures: wall time a stretch,
// files a second, and the wall time of the flush alone (flush_ms).
namespace {

namespace fs = nolvi::kernel::fs;

std::string page_path(std::size_t n) {
  return "folder" + std::to_string(n / 200) + "/page " + std::to_string(n) + ".md";
}

constexpr unsigned kThreads = 8;

using Vault = nolvi::bench::BenchVault;

Vault& vault() {
  static Vault v("nolvi-bench-staged-flush");
  return v;
}

// One stretch of `count` pages; false when a step failed. Each stretch
// writes other bytes.
bool stretch(Vault& v, std::size_t count, const fs::StagedFlush& flush, std::uint8_t mark,
             double& flushing) {
  v.text[0] = static_cast<char>('a' + mark % 26);
  std::vector<fs::StagedWrite> staged;
  staged.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    auto write = fs::stage_write_in_vault(v.root, page_path(n), v.text);
    if (!write) return false;
    staged.push_back(std::move(*write));
  }
  const auto start = std::chrono::steady_clock::now();
  fs::flush_staged(staged, flush, kThreads);
  flushing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::FolderFlushes folders;
  for (fs::StagedWrite& write : staged) {
    if (!write.install(&folders)) return false;
  }
  return folders.flush().has_value();
}

void flushes(benchmark::State& state, std::size_t together_from) {
  Vault& v = vault();
  if (v.root.empty()) {
    state.SkipWithError("the vault could not be made");
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  fs::StagedFlush flush;
  flush.together_from = together_from;
  static std::uint8_t mark = 0;
  double flushing = 0;
  for (auto _ : state) {
    if (!stretch(v, count, flush, ++mark, flushing)) {
      state.SkipWithError("a page's write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["flush_ms"] =
      state.iterations() == 0 ? 0 : flushing * 1e3 / static_cast<double>(state.iterations());
}

void BM_StagedFlushEach(benchmark::State& state) { flushes(state, fs::StagedFlush::kNever); }
void BM_StagedFlushWhole(benchmark::State& state) { flushes(state, 1); }
void BM_StagedFlushEachAgain(benchmark::State& state) { flushes(state, fs::StagedFlush::kNever); }

void stretch_sizes(benchmark::internal::Benchmark* b) {
  for (int files : {1, 8, 16, 32, 64, 256}) b->Arg(files);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StagedFlushEach)->Apply(stretch_sizes);
BENCHMARK(BM_StagedFlushWhole)->Apply(stretch_sizes);
BENCHMARK(BM_StagedFlushEachAgain)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
