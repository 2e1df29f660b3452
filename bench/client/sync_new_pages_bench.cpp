#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/client/bench_round.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"

// A vault's first upload, its new pages' ingest: 500 registered pages of
// about 2 KB, each with its birth revision in page history (as indexing
// leaves them before the first round), ingested one by one into a fresh
// sync store under one write batch, as the new-page leg's stretch holds
// them. Each page is read, its birth bytes looked up, seeded, stored and
// marked as owing its snapshot. The timing covers the ingest and the
// batch's commit; the fresh store and its page registrations are made
// outside it. The stores sit on disk (/tmp). Figure: wall-clock per
// batch of pages.
namespace {

namespace sync = nolvi::features::sync;
namespace history = nolvi::features::history;
namespace leg = nolvi::features::sync::drive::leg;

constexpr int kPages = 500;
constexpr std::string_view kLocal = "v1";

std::string page_path(int i) { return "notes/page-" + std::to_string(i) + ".md"; }

std::string page_text(int i) {
  std::string text = "# Page " + std::to_string(i) + "\n\nA paragraph that opens page " +
                     std::to_string(i) + ", long enough to stand for prose.\n\n";
  for (int item = 0; item < 40; ++item) {
    text += "- item " + std::to_string(item) + " of page " + std::to_string(i) + "\n";
  }
  return text;
}

void new_pages(benchmark::State& state) {
  const std::filesystem::path root = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nolvi-bench-new-pages-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  {
    const std::filesystem::path folder = root / "vault";
    std::filesystem::create_directories(folder / "notes");
    auto account = sync::account::open_or_degrade(root, {});
    auto actor = account->device_actor_id();
    history::db::HistoryDb hist(root / "history", {});
    for (int i = 0; i < kPages; ++i) {
      const std::string text = page_text(i);
      std::ofstream(folder / page_path(i), std::ios::binary) << text;
      history::capture::capture_with_stores(
          hist, &*account, nullptr, kLocal, page_path(i), history::capture::RevisionKind::Created,
          history::capture::Provenance::observed(), {},
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    sync::db::VaultId vault{};
    vault.fill(1);
    int round_no = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::filesystem::path data = root / ("data-" + std::to_string(round_no++));
      auto db = std::make_unique<sync::db::SyncDb>(
          data, nolvi::kernel::exhaustion::ExhaustionState{}, false);
      auto bench = std::make_unique<nolvi::bench::BenchRound>(*db, *account, folder, vault,
                                                              actor ? *actor : 1, kLocal);
      bench->inputs.history = &hist;
      leg::RoundState st;
      leg::IngestScratch scratch;
      bool made = actor && db->store_vault_id(kLocal, vault);
      for (int i = 0; made && i < kPages; ++i) {
        auto page = db->ensure_page_id(kLocal, page_path(i));
        made = page.has_value();
        if (made) st.registered_pages.insert(*page);
      }
      if (!made) {
        state.SkipWithError("the stores could not be made");
        break;
      }
      state.ResumeTiming();
      bool ingested = true;
      {
        auto writes = db->batch_writes(kLocal);
        for (int i = 0; ingested && i < kPages; ++i) {
          ingested = sync::drive::run::legs_in::ingest_page(bench->ctx, st, page_path(i), scratch)
                         .has_value() &&
                     st.page_failures.empty();
        }
        ingested = writes.commit().has_value() && ingested;
      }
      state.PauseTiming();
      if (!ingested || st.ingest.size() != static_cast<std::size_t>(kPages)) {
        state.SkipWithError("an ingest failed");
        break;
      }
      bench.reset();
      db.reset();
      std::filesystem::remove_all(data);
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(root);
}

void BM_IngestNewPagesWithBirths(benchmark::State& state) { new_pages(state); }

BENCHMARK(BM_IngestNewPagesWithBirths)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
