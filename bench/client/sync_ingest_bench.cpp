#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/client/bench_round.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "percentiles.hpp"

// Page ingest of an edited page: the file read and hashed, its text diffed
// against the page's baseline, the new frames sealed, and the frames with
// the new baseline stored in one transaction at synchronous FULL. The vault
// holds 1,000 pages of 40 list items, each ingested once (seeded) before the
// timing; every timed call ingests one page whose file gained a line since.
// The replicas stay resident, as they do across a round. The stores sit on
// disk (/tmp) or on tmpfs (/dev/shm), which shows what the commit's sync
// costs. Figures: p50 and p99 of one page, wall-clock.
namespace {

namespace sync = nolvi::features::sync;
namespace leg = nolvi::features::sync::drive::leg;

constexpr int kPages = 1'000;
constexpr std::string_view kLocal = "v1";

std::string page_path(int i) { return "notes/page-" + std::to_string(i) + ".md"; }

std::string page_text(int i, bool edited) {
  std::string text = "# Page " + std::to_string(i) + "\n\n";
  for (int item = 0; item < 40; ++item) {
    text += "- item " + std::to_string(item) + " of page " + std::to_string(i) + "\n";
  }
  if (edited) text += "- one more line\n";
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void ingest(benchmark::State& state, const std::filesystem::path& parent) {
  std::string pattern = (parent / "nolvi-bench-ingest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root(pattern);
  {
    const std::filesystem::path folder = root / "vault";
    std::filesystem::create_directories(folder / "notes");
    auto account = sync::account::open_or_degrade(root, {});
    auto actor = account->device_actor_id();
    sync::db::SyncDb db(root / "data", {}, false);
    sync::db::VaultId vault{};
    vault.fill(1);
    if (!actor || !db.store_vault_id(kLocal, vault)) {
      state.SkipWithError("the stores could not be made");
      std::filesystem::remove_all(root);
      return;
    }
    // The relay is never reached: every page has a baseline when it is timed.
    nolvi::bench::BenchRound round(db, *account, folder, vault, *actor, kLocal);
    leg::RoundContext& ctx = round.ctx;
    leg::RoundState st;
    leg::IngestScratch scratch;
    for (int i = 0; i < kPages; ++i) {
      auto page = db.ensure_page_id(kLocal, page_path(i));
      if (!page) {
        state.SkipWithError("a page could not be registered");
        break;
      }
      st.registered_pages.insert(*page);
      write_file(folder / page_path(i), page_text(i, false));
      if (!sync::drive::run::legs_in::ingest_page(ctx, st, page_path(i), scratch) ||
          !st.page_failures.empty()) {
        state.SkipWithError("a page could not be seeded");
        break;
      }
    }
    for (int i = 0; i < kPages; ++i) write_file(folder / page_path(i), page_text(i, true));

    std::vector<double> micros;
    int next = 0;
    for (auto _ : state) {
      const std::string path = page_path(next++);
      const auto start = std::chrono::steady_clock::now();
      auto done = sync::drive::run::legs_in::ingest_page(ctx, st, path, scratch);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!done || !st.page_failures.empty()) {
        state.SkipWithError("an ingest failed");
        break;
      }
    }
    nolvi::bench::report_percentiles(state, std::move(micros), "us");
  }
  std::filesystem::remove_all(root);
}

void BM_IngestEditedPageOnDisk(benchmark::State& state) {
  ingest(state, std::filesystem::temp_directory_path());
}
void BM_IngestEditedPageOnTmpfs(benchmark::State& state) { ingest(state, "/dev/shm"); }

BENCHMARK(BM_IngestEditedPageOnDisk)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kPages)
    ->UseRealTime();
BENCHMARK(BM_IngestEditedPageOnTmpfs)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kPages)
    ->UseRealTime();

}  // namespace
