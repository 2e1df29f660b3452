#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/client/page_vault.hpp"
#include "bench/client/percentiles.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/kernel/fs/atomic_write.hpp"

// What the recovery slot costs the editor's save: `commit_editor_snapshot`
// (slot written, page written, slot cleared, in one hold of the write lock,
// then the page re-indexed) against `save_document` (the guarded write of
// the same page with the same history capture and re-index, no slot), on
// pages of 100 KB and 4 MiB. The two alternate on one page, a save then a
// commit, so both meet the same machine; each reports the median and 99th
// percentile of single calls, and the commit's as a ratio of the save's.
namespace {

namespace files = nolvi::features::files;
namespace recovery = nolvi::features::recovery;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolvi::features::history::capture::Provenance;
using nolvi::features::history::capture::RevisionKind;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void commit_beside_save(benchmark::State& state, std::size_t size) {
  nolvi::bench::PageVault vault("commit");
  recovery::SlotStore store(vault.root / "data");
  std::string page = nolvi::bench::markdown_page(size);
  if (!vault.put(page)) return state.SkipWithError("the page could not be written");
  std::string hash = files::content_hash(page);
  std::vector<double> save_ms, commit_ms;
  long n = 0;
  for (auto _ : state) {
    nolvi::bench::stamp_head(page, ++n);
    auto start = Clock::now();
    auto saved =
        files::write_page_locked(vault.writes, "v1", "page.md", page, hash, RevisionKind::Save,
                                 Provenance::observed(), files::WriteMode::Replace);
    save_ms.push_back(elapsed_ms(start));
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
    hash = *saved;

    nolvi::bench::stamp_head(page, ++n);
    start = Clock::now();
    auto committed = recovery::commit::commit_snapshot(vault.writes, store, "v1", "page.md", page,
                                                       hash, recovery::commit::EditorCause::Edit);
    const double took = elapsed_ms(start);
    commit_ms.push_back(took);
    if (!committed) return state.SkipWithError(committed.error().message().c_str());
    if (committed->kind != recovery::commit::CommitOutcome::Kind::Committed) {
      return state.SkipWithError("the commit did not land");
    }
    hash = committed->hash;
    state.SetIterationTime(took / 1000);
  }
  const double save50 = nolvi::bench::percentile(save_ms, 50),
               save99 = nolvi::bench::percentile(save_ms, 99);
  nolvi::bench::report_percentiles(state, commit_ms, "ms");
  state.counters["save_p50_ms"] = save50;
  state.counters["save_p99_ms"] = save99;
  state.counters["p50_ratio"] = nolvi::bench::percentile(commit_ms, 50) / save50;
  state.counters["p99_ratio"] = nolvi::bench::percentile(commit_ms, 99) / save99;
}

void BM_CommitBesideSave100KB(benchmark::State& state) { commit_beside_save(state, 100 * 1000); }
void BM_CommitBesideSave4MiB(benchmark::State& state) { commit_beside_save(state, 4 << 20); }

BENCHMARK(BM_CommitBesideSave100KB)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitBesideSave4MiB)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
