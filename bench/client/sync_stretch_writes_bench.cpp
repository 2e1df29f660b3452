#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "percentiles.hpp"
#include "sync_fill.hpp"

// The store writes of one stretch of the registered-page ingest: 64 edited
// pages whose rows share one commit (journal DELETE, synchronous FULL, on
// disk under the temporary folder), each page in a transaction of its own
// inside it (a savepoint), holding its 20 new own frames of 150 bytes and
// its new baseline of about 17 KB, the sizes the ingest stores for an
// edited page of about 5 KB; the page's stored baseline is read first, as
// the ingest reads it. The store holds 1,000 such pages; stretches
// take them in turn, each baseline a few bytes longer or shorter than the
// one it replaces, as an edit leaves it. "as_stored" writes them as the
// ingest does (frame_log::insert_own_edit); "frames_first" writes the same
// rows with the frames ahead of the baseline, the order the ingest used
// before, for a comparison inside one run. "near_spill" writes them as
// stored with baselines of about 30 KB, whose savepoints outgrow 64 KiB of
// statement journal about as often as A's push of 1,000 edited pages does
// (where the process's statement-journal bound shows). Figures: p50 and
// p99 of one stretch, wall-clock, and the processor time a stretch.
namespace {

namespace db = nolvi::features::sync::db;

constexpr int kPages = 1'000;
constexpr int kStretch = 64;
constexpr int kFrames = 20;
constexpr std::size_t kFrameBytes = 150;
constexpr std::size_t kBaselineBytes = 17'000;
constexpr std::size_t kNearSpillBaselineBytes = 30'000;
constexpr std::string_view kLocal = "v1";

enum class Order { AsStored, FramesFirst };

db::PageId numbered(int n) {
  db::PageId p{};
  std::mt19937 gen(static_cast<unsigned>(n));
  for (auto& b : p) b = static_cast<std::uint8_t>(gen());
  return p;
}

db::Bytes random_bytes(std::mt19937& gen, std::size_t n) {
  db::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

struct PageEdit {
  std::vector<nolvi::sync_protocol::Envelope> envelopes;
  std::vector<db::Bytes> frames;
  db::Bytes baseline;
};

nolvi::Result<void> write_edit(nolvi::sqlstore::Connection& conn, const db::PageId& page,
                               const PageEdit& edit, Order order) {
  if (order == Order::AsStored) {
    return db::frame_log::insert_own_edit(conn, page, edit.envelopes, edit.frames, edit.baseline);
  }
  for (std::size_t i = 0; i < edit.frames.size(); ++i) {
    const nolvi::sync_protocol::Envelope& e = edit.envelopes[i];
    if (auto r = db::frame_log::insert(conn, page, e.actor, e.seq, edit.frames[i]); !r) return r;
  }
  return db::baselines::upsert(conn, page, edit.baseline);
}

void stretch_writes(benchmark::State& state, Order order,
                    std::size_t baseline_bytes = kBaselineBytes) {
  const std::filesystem::path root = nolvi::bench::make_sync_root("stretch");
  {
    db::SyncDb sync(root, {}, false);
    std::vector<db::PageId> pages;
    std::vector<std::uint64_t> next_seq(kPages, 1);
    std::mt19937 gen(7);
    auto edit_of = [&](int at, std::ptrdiff_t grow) {
      PageEdit edit;
      for (int f = 0; f < kFrames; ++f) {
        nolvi::sync_protocol::Envelope e;
        e.actor = 1;
        e.seq = next_seq[at]++;
        edit.envelopes.push_back(e);
        edit.frames.push_back(random_bytes(gen, kFrameBytes));
      }
      edit.baseline = random_bytes(gen, baseline_bytes + grow);
      return edit;
    };
    bool filled = true;
    for (int start = 0; start < kPages && filled; start += kStretch) {
      auto batch = sync.batch_writes(kLocal);
      for (int i = start; i < std::min(kPages, start + kStretch); ++i) {
        pages.push_back(numbered(i));
        const PageEdit edit = edit_of(i, 0);
        filled = filled && sync.with_conn_write(kLocal, [&](nolvi::sqlstore::Connection& conn) {
          return write_edit(conn, pages.back(), edit, Order::AsStored);
        });
      }
      filled = filled && batch.commit();
    }
    if (!filled) state.SkipWithError("the store could not be filled");

    std::vector<double> micros;
    int next = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<PageEdit> edits;
      for (int i = 0; i < kStretch; ++i) {
        edits.push_back(edit_of((next + i) % kPages, static_cast<std::ptrdiff_t>(gen() % 81) - 40));
      }
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      auto batch = sync.batch_writes(kLocal);
      bool ok = true;
      for (int i = 0; i < kStretch && ok; ++i) {
        const db::PageId& page = pages[(next + i) % kPages];
        // The ingest reads the page's baseline before it writes the edit.
        ok = sync.load_baseline(kLocal, page).has_value();
        ok = ok && sync.with_conn_write(
                           kLocal,
                           [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
                             auto tx = nolvi::sqlstore::Transaction::begin(conn);
                             if (!tx)
                               return std::unexpected(db::connection::store_error(tx.error()));
                             if (auto r = write_edit(conn, page, edits[i], order); !r) return r;
                             if (auto r = tx->commit(); !r) {
                               return std::unexpected(db::connection::store_error(r.error()));
                             }
                             return {};
                           })
                       .has_value();
      }
      ok = ok && batch.commit().has_value();
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!ok) {
        state.SkipWithError("a stretch failed");
        break;
      }
      next = (next + kStretch) % kPages;
    }
    nolvi::bench::report_percentiles(state, std::move(micros), "us");
  }
  std::filesystem::remove_all(root);
}

void BM_StretchWritesAsStored(benchmark::State& state) { stretch_writes(state, Order::AsStored); }
void BM_StretchWritesFramesFirst(benchmark::State& state) {
  stretch_writes(state, Order::FramesFirst);
}

void BM_StretchWritesNearSpill(benchmark::State& state) {
  stretch_writes(state, Order::AsStored, kNearSpillBaselineBytes);
}

BENCHMARK(BM_StretchWritesAsStored)->Unit(benchmark::kMillisecond)->Iterations(48);
BENCHMARK(BM_StretchWritesFramesFirst)->Unit(benchmark::kMillisecond)->Iterations(48);
BENCHMARK(BM_StretchWritesNearSpill)->Unit(benchmark::kMillisecond)->Iterations(48);

}  // namespace
