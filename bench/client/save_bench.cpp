#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "bench/client/page_vault.hpp"
#include "bench/client/percentiles.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"

// The guarded write of a save: read the page, hash it against the
// baseline, write the new bytes to a temporary file, flush it to the
// device, move it over the page and flush the folder. Pages of 100 KB and
// 4 MiB. The baseline is the atomic write alone (the same flushes, no read
// or hash), the floor a save stands on. Each reports the median and 99th
// percentile of single writes.
//
// Then the save as `save_document` makes it, page history and index
// included: until it answers, with the work derived from the page left to
// the vault's lane (as the program saves), and with that work done before
// the answer (as every save was made before the lane). The floor beside
// them: the same bytes written to a new file and flushed. Each reports p50
// and p95, and the lane's p95 over the floor's median; the pages are those
// above, each save changing the head as typing does.
namespace {

namespace files = nolvi::features::files;
namespace fs = nolvi::kernel::fs;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool kernel_write_all(int fd, const std::string& bytes) { return fs::write_all(fd, bytes) == 0; }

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

// The bytes written to a new file and flushed to the device: the least a
// save that is durable when it answers can cost.
double fsynced_new_file(const stdfs::path& folder, const std::string& bytes, long n) {
  const stdfs::path file = folder / ("floor-" + std::to_string(n));
  const auto start = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && kernel_write_all(fd, bytes) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::unlink(file.c_str());
  return ok ? took : -1;
}

enum class Derived { OnTheLane, BeforeTheAnswer };

void save_document(benchmark::State& state, std::size_t size, Derived derived) {
  nolvi::bench::PageVault vault("save-document");
  auto lanes = std::make_shared<nolvi::kernel::lanes::VaultLanes>();
  if (derived == Derived::OnTheLane) vault.writes.lanes = lanes;
  std::string page = nolvi::bench::markdown_page(size);
  if (!vault.put(page)) {
    state.SkipWithError("the page could not be written");
    return;
  }
  std::string baseline = files::content_hash(page);
  // The vault's first index and the page's first revision, untimed.
  files::reindex_after_mutation(vault.writes, "v1", vault.root / "vault", "page.md", page);
  std::vector<double> ms, floor;
  long n = 0;
  for (auto _ : state) {
    nolvi::bench::stamp_head(page, ++n);
    std::vector<std::uint8_t> bytes(page.begin(), page.end());
    const auto start = Clock::now();
    auto saved = files::save_page(vault.writes, "v1", "page.md", std::move(bytes), baseline,
                                  nolvi::features::history::capture::RevisionKind::Save);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!saved) {
      state.SkipWithError("the save failed");
      break;
    }
    baseline = *saved;
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
    state.PauseTiming();
    floor.push_back(fsynced_new_file(vault.root, page, n));
    state.ResumeTiming();
  }
  lanes->wait_all_idle();
  if (ms.empty()) return;
  state.counters["p50_ms"] = nolvi::bench::percentile(ms, 50);
  state.counters["p95_ms"] = nolvi::bench::percentile(ms, 95);
  state.counters["floor_p50_ms"] = nolvi::bench::percentile(floor, 50);
  state.counters["floor_p95_ms"] = nolvi::bench::percentile(floor, 95);
  state.counters["p50_over_floor"] =
      nolvi::bench::percentile(ms, 50) / nolvi::bench::percentile(floor, 50);
  state.counters["p95_over_floor"] =
      nolvi::bench::percentile(ms, 95) / nolvi::bench::percentile(floor, 50);
}

constexpr std::size_t k100KB = 100 * 1000;
constexpr std::size_t k4MiB = 4 * 1024 * 1024;

void BM_GuardedWrite100KB(benchmark::State& state) { guarded_write(state, k100KB); }
void BM_GuardedWrite4MiB(benchmark::State& state) { guarded_write(state, k4MiB); }
void BM_AtomicWrite100KBBaseline(benchmark::State& state) { atomic_write_floor(state, k100KB); }
void BM_AtomicWrite4MiBBaseline(benchmark::State& state) { atomic_write_floor(state, k4MiB); }

void BM_SaveDocument100KB(benchmark::State& state) {
  save_document(state, k100KB, Derived::OnTheLane);
}
void BM_SaveDocument100KBDerivedBeforeAnswer(benchmark::State& state) {
  save_document(state, k100KB, Derived::BeforeTheAnswer);
}
void BM_SaveDocument4MiB(benchmark::State& state) {
  save_document(state, k4MiB, Derived::OnTheLane);
}
void BM_SaveDocument4MiBDerivedBeforeAnswer(benchmark::State& state) {
  save_document(state, k4MiB, Derived::BeforeTheAnswer);
}

BENCHMARK(BM_SaveDocument100KB)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveDocument100KBDerivedBeforeAnswer)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveDocument4MiB)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveDocument4MiBDerivedBeforeAnswer)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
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
