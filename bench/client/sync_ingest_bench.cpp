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
#include "client/features/sync/drive/blobs/blobs.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "percentiles.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/seal.hpp"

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

// The reads that serve a first upload's owed snapshots, one page after
// another as the push makes them: the page's staged session (none here),
// whether it has a baseline, the baseline, its text and the text sealed.
// `Form::OneByOne` reads each in its own statement and decodes the whole
// baseline, as before; `Form::Batched` reads a container's pages (until
// their text reaches the packing budget) under one read transaction and
// the text from the baseline's block views, as the push does now.
// `Form::OneByOneAgain` is the first form again, an A/A control for the
// machine's movement. Run with --benchmark_enable_random_interleaving=true
// and repetitions to alternate them. Figure: processor time for every page
// of the store (1,000 pages of 40 list items, seeded).
enum class Form : std::uint8_t { OneByOne, Batched, OneByOneAgain };

void snapshot_reads(benchmark::State& state, Form form) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "nolvi-bench-snap-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root(pattern);
  {
    sync::db::SyncDb db(root / "data", {}, false);
    sync::db::VaultId vault{};
    vault.fill(1);
    std::vector<sync::db::PageId> pages;
    bool made = static_cast<bool>(db.store_vault_id(kLocal, vault));
    {
      sync::db::SyncDb::WriteBatch writes = db.batch_writes(kLocal);
      for (int i = 0; made && i < kPages; ++i) {
        auto page = db.ensure_page_id(kLocal, page_path(i));
        auto seeded = nolvi::sync_mappings::seed::seed_baseline(page_text(i, false));
        made = page && seeded && db.store_baseline(kLocal, *page, *seeded);
        if (made) pages.push_back(*page);
      }
      made = made && writes.commit();
    }
    if (!made) {
      state.SkipWithError("the store could not be made");
      std::filesystem::remove_all(root);
      return;
    }
    nolvi::sync_protocol::Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    std::size_t sealed = 0;
    for (auto _ : state) {
      std::optional<sync::db::SyncDb::ReadBatch> reads;
      std::size_t bytes = 0;
      for (const sync::db::PageId& page : pages) {
        if (form == Form::Batched && !reads) reads.emplace(db.batch_reads(kLocal));
        auto session = db.part_session(kLocal, page, sync::db::PartKind::Snapshot);
        auto has = db.has_baseline(kLocal, page);
        if (!session || *session || !has || !*has) {
          state.SkipWithError("a page's rows did not read");
          break;
        }
        std::string text;
        if (form == Form::Batched) {
          if (auto stored = db.load_baseline(kLocal, page); stored && *stored) {
            if (auto blocks =
                    nolvi::sync_mappings_wire::codec::decode_baseline_block_views(**stored))
              text = nolvi::sync_mappings::project::render_blocks_text(*blocks);
          }
        } else {
          auto baseline = db.load_decoded_baseline(kLocal, page);
          if (baseline && *baseline)
            text = nolvi::sync_mappings::project::render_blocks_text((*baseline)->blocks);
        }
        if (text.empty()) {
          state.SkipWithError("a baseline did not read");
          break;
        }
        nolvi::sync_protocol::Nonce nonce{};
        const auto ciphertext = nolvi::sync_protocol::seal::seal_frame(
            key, nonce, nolvi::sync_protocol::FrameKind::Snapshot, vault, page, 0, 0,
            nolvi::sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size()));
        sealed += ciphertext.size();
        bytes += ciphertext.size();
        if (bytes >= sync::drive::blobs::kPackingBudget) {
          bytes = 0;
          if (reads) reads->end();
          reads.reset();
        }
      }
      if (reads) reads->end();
    }
    benchmark::DoNotOptimize(sealed);
  }
  std::filesystem::remove_all(root);
}

void BM_SnapshotReadsOneByOne(benchmark::State& state) { snapshot_reads(state, Form::OneByOne); }
void BM_SnapshotReadsBatched(benchmark::State& state) { snapshot_reads(state, Form::Batched); }
void BM_SnapshotReadsOneByOneAgain(benchmark::State& state) {
  snapshot_reads(state, Form::OneByOneAgain);
}

BENCHMARK(BM_SnapshotReadsOneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotReadsBatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotReadsOneByOneAgain)->Unit(benchmark::kMillisecond);

}  // namespace
