#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "bench/client/page_vault.hpp"
#include "bench/client/percentiles.hpp"
#include "client/features/files/files.hpp"
#include "client/kernel/fs/atomic_write.hpp"

// The guarded write of a save: read the page, hash it against the
// baseline, write the new bytes to a temporary file, flush it to the
// device, move it over the page and flush the folder. Pages of 100 KB and
// 4 MiB. The baseline is the atomic write alone (the same flushes, no read
// or hash), the floor a save stands on. Each reports the median and 99th
// percentile of single writes.
namespace {

namespace files = nolvi::features::files;
namespace fs = nolvi::kernel::fs;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

stdfs::path make_vault() {
  std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-save-XXXXXX").string();
  return stdfs::path(::mkdtemp(pattern.data()));
}

void guarded_write(benchmark::State& state, std::size_t size) {
  const stdfs::path root = make_vault();
  std::string page = nolvi::bench::markdown_page(size);
  if (!fs::write_atomic_in_vault(root, "page.md", page, false)) {
    state.SkipWithError("the page could not be written");
    return;
  }
  files::save::SaveTarget target{root, root / "page.md",
                                 files::parse_baseline(files::content_hash(page)).value()};
  const files::AtomicWrite write = fs::write_atomic_in_vault;
  fs::FileWriteLock lock;
  std::vector<double> ms;
  long n = 0;
  for (auto _ : state) {
    nolvi::bench::stamp_head(page, ++n);
    const auto start = Clock::now();
    auto held = lock.lock();
    auto outcome =
        files::save::write_if_unchanged(write, target, "page.md", page, files::WriteMode::Replace);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!outcome || !std::holds_alternative<std::uint64_t>(*outcome)) {
      state.SkipWithError("the write was refused");
      break;
    }
    target.baseline = std::get<std::uint64_t>(*outcome);
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
  stdfs::remove_all(root);
}

void atomic_write_floor(benchmark::State& state, std::size_t size) {
  const stdfs::path root = make_vault();
  std::string page = nolvi::bench::markdown_page(size);
  std::vector<double> ms;
  long n = 0;
  for (auto _ : state) {
    nolvi::bench::stamp_head(page, ++n);
    const auto start = Clock::now();
    auto done = fs::write_atomic_in_vault(root, "page.md", page, false);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError("the write failed");
      break;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
  stdfs::remove_all(root);
}

constexpr std::size_t k100KB = 100 * 1000;
constexpr std::size_t k4MiB = 4 * 1024 * 1024;

void BM_GuardedWrite100KB(benchmark::State& state) { guarded_write(state, k100KB); }
void BM_GuardedWrite4MiB(benchmark::State& state) { guarded_write(state, k4MiB); }
void BM_AtomicWrite100KBBaseline(benchmark::State& state) { atomic_write_floor(state, k100KB); }
void BM_AtomicWrite4MiBBaseline(benchmark::State& state) { atomic_write_floor(state, k4MiB); }

BENCHMARK(BM_GuardedWrite100KB)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWrite100KBBaseline)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedWrite4MiB)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWrite4MiBBaseline)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
