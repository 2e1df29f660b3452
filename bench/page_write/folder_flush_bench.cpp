#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/page_write/bench_vault.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"

// How the renames of a stretch of staged page files reach the device once
// the files themselves are flushed, as the projection leg does it: the N
// folders that hold the new names flushed each, one after another
// (`FolderFlushEach`), by one flush of their file system
// (`FolderFlushWhole`), or each on 8 threads at once (`FolderFlushThreads`),
// for N = 1, 8, 16, 32, 64 and 160 folders of 4 pages of 5 KB each (a pull
// of 1,000 changed pages over 161 folders renames into 11 to 43 of them a
// stretch, in path order). Alone here the whole flush wins from about 8
// folders; in a pull it measured slower than the folders' own flushes, as
// it waits for everything the program and the machine left unwritten on
// the file system, so the projection leg flushes each folder.
// `FolderFlushEachAgain` repeats `FolderFlushEach` at 64 as the control for
// the machine's movement. Run with --benchmark_enable_random_interleaving=true
// and repetitions to alternate them. The vault sits below $TMPDIR (the
// ordinary disk, never tmpfs); a whole flush also writes out whatever other
// programs left unwritten on that file system, as it would in use. Figures:
// wall time a stretch, and the wall time of the folders' flush alone
// (folders_ms).
namespace {

namespace fs = nolvi::kernel::fs;

constexpr int kPagesAFolder = 4;
constexpr unsigned kThreads = 8;

std::string folder_path(std::size_t n) { return "area" + std::to_string(n); }

std::string page_path(std::size_t folder, int page) {
  return folder_path(folder) + "/page " + std::to_string(page) + ".md";
}

using Vault = nolvi::bench::BenchVault;

Vault& vault() {
  static Vault v("nolvi-bench-folder-flush");
  return v;
}

enum class Way { Each, Whole, Threads };

// Each folder flushed on up to kThreads threads at once.
int flush_on_threads(const std::vector<fs::UniqueFd>& folders) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (std::size_t at; (at = next.fetch_add(1)) < folders.size();) {
      if (int e = fs::sync_folder(folders[at].get()); e != 0) failed = e;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned n = 1; n < kThreads && n < folders.size(); ++n) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return failed.load();
}

// One stretch over `count` folders; false when a step failed. Each
// stretch writes other bytes.
bool stretch(Vault& v, std::size_t count, Way way, std::uint8_t mark, double& flushing) {
  v.text[0] = static_cast<char>('a' + mark % 26);
  std::vector<fs::StagedWrite> staged;
  staged.reserve(count * kPagesAFolder);
  for (std::size_t n = 0; n < count; ++n) {
    for (int page = 0; page < kPagesAFolder; ++page) {
      auto write = fs::stage_write_in_vault(v.root, page_path(n, page), v.text);
      if (!write) return false;
      staged.push_back(std::move(*write));
    }
  }
  fs::flush_staged(staged, fs::StagedFlush{}, kThreads);
  std::vector<fs::UniqueFd> opened;
  if (way != Way::Each) {
    for (std::size_t n = 0; n < count; ++n) {
      opened.emplace_back(::open((v.root / folder_path(n)).c_str(), O_RDONLY | O_DIRECTORY));
      if (!opened.back()) return false;
    }
  }
  fs::FolderFlushes folders;
  // Installed with their folders kept, so no rename flushes its folder at
  // once; the whole flush and the threads go through `opened` instead of
  // what `folders` keeps.
  for (fs::StagedWrite& write : staged) {
    if (!write.install(&folders)) return false;
  }
  const auto start = std::chrono::steady_clock::now();
  bool flushed = false;
  switch (way) {
    case Way::Each: flushed = folders.flush().has_value(); break;
    case Way::Whole: flushed = fs::sync_filesystem(opened.front().get()) == 0; break;
    case Way::Threads: flushed = flush_on_threads(opened) == 0; break;
  }
  flushing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return flushed;
}

void flushes(benchmark::State& state, Way way) {
  Vault& v = vault();
  if (v.root.empty()) {
    state.SkipWithError("the vault could not be made");
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  static std::uint8_t mark = 0;
  double flushing = 0;
  for (auto _ : state) {
    if (!stretch(v, count, way, ++mark, flushing)) {
      state.SkipWithError("a page's write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["folders_ms"] =
      state.iterations() == 0 ? 0 : flushing * 1e3 / static_cast<double>(state.iterations());
}

void BM_FolderFlushEach(benchmark::State& state) { flushes(state, Way::Each); }
void BM_FolderFlushWhole(benchmark::State& state) { flushes(state, Way::Whole); }
void BM_FolderFlushThreads(benchmark::State& state) { flushes(state, Way::Threads); }
void BM_FolderFlushEachAgain(benchmark::State& state) { flushes(state, Way::Each); }

void folder_counts(benchmark::internal::Benchmark* b) {
  for (int folders : {1, 8, 16, 32, 64, 160}) b->Arg(folders);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FolderFlushEach)->Apply(folder_counts);
BENCHMARK(BM_FolderFlushWhole)->Apply(folder_counts);
BENCHMARK(BM_FolderFlushThreads)->Apply(folder_counts);
BENCHMARK(BM_FolderFlushEachAgain)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
