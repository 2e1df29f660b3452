// A second device's onboarding of fetched page snapshots, a page at a time
// as the onboarding lane seats them: the snapshot opened, its text seeded
// into the page's empty replica and the seed's baseline stored
// (`onboarding::seat_relay_baseline`), then, as the walk evicts the replica
// of a page it settled, the projection it keeps for the projection leg
// (`page_write::work_out_kept`). The pages are the synthetic vault's
// (bench/cache_db/synthetic_vault.hpp), each sealed and its empty replica
// restored before the timing, under a page id new to the store; one
// iteration seats 256 pages inside one write batch of a sync store on
// disk, committed after the timing.
// "SeatAndKeep" is the whole; "SeatOnly" the seat alone, a control for the
// work the kept projection adds. "SeatKeepAndGiveUp" adds the replica's
// release, as the walk's eviction releases it, and "SeatOwedKeepAndGiveUp"
// is the same with the engine left to a restore, as the onboarding lane
// seats. "SeatOwedKeepGiveUpAndTake" adds, once the batch committed, the
// projection leg's take of each kept projection in its write form
// (`KeptProjections::take`), timed beside the seat. Figures: the calling
// thread's processor time a page (microseconds).
//
//   nolvi_client_bench --benchmark_filter=Seat
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/cache_db/synthetic_vault.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "note_store.hpp"
#include "sync-protocol/seal.hpp"
#include "sync_fill.hpp"

namespace {

namespace sync = nolvi::features::sync;
namespace db = sync::db;

constexpr int kPagesAnIteration = 256;
constexpr std::string_view kLocal = "v1";
constexpr sync::replica::ActorId kActor = 7;

db::PageId numbered(std::uint64_t n) { return nolvi::bench::numbered_page(n, 3); }

const std::vector<std::string>& texts() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> t;
    for (int i = 0; i < kPagesAnIteration; ++i) t.push_back(nolvi::cache_bench::page_text(i));
    return t;
  }();
  return out;
}

struct Sealed {
  db::PageId page{};
  nolvi::sync_protocol::Nonce nonce{};
  nolvi::sync_protocol::Bytes bytes;
};

void seat_pages(benchmark::State& state, bool keep, bool give_up = false,
                sync::onboarding::SeatEngine engine = sync::onboarding::SeatEngine::Built,
                bool take = false) {
  nolvi::bench::SyncRoot root("seat");
  db::SyncDb sync_db(root.path, {}, false);
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(0x5a);
  const nolvi::sync_protocol::Key key{std::span<const std::uint8_t, 32>(key_bytes)};
  db::VaultId vault{};
  vault.fill(2);
  std::uint64_t next = 0;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::vector<Sealed> sealed;
    sealed.reserve(kPagesAnIteration);
    for (const std::string& text : texts()) {
      Sealed s{numbered(next++), {}, {}};
      s.nonce.fill(static_cast<std::uint8_t>(next));
      s.bytes = nolvi::sync_protocol::seal::seal_frame(
          key, s.nonce, nolvi::sync_protocol::FrameKind::Snapshot, vault, s.page, 0, 0,
          nolvi::sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()));
      sealed.push_back(std::move(s));
    }
    auto writes = sync_db.batch_writes(kLocal);
    std::size_t kept = 0;
    bool ok = true;
    std::vector<sync::drive::page_write::KeptProjections::Held> held_all;
    // Each page's replica, restored from the store (which holds nothing of
    // it yet) as the lane loads it before the seat.
    std::vector<std::optional<sync::replica::PageReplica>> slots;
    slots.reserve(sealed.size());
    for (const Sealed& s : sealed) {
      auto restored = sync::replica::restore_page(sync_db, kLocal, vault, s.page, kActor, key);
      if (!restored) break;
      slots.emplace_back(std::move(*restored));
    }
    ok = slots.size() == sealed.size();
    const double start = nolvi::bench::thread_us();
    for (std::size_t i = 0; ok && i < sealed.size(); ++i) {
      const Sealed& s = sealed[i];
      std::optional<sync::replica::PageReplica>& slot = slots[i];
      if (!sync::onboarding::seat_relay_baseline(slot, key, sync_db, kLocal, s.bytes, s.nonce,
                                                 engine) ||
          !slot) {
        ok = false;
        break;
      }
      if (keep) {
        auto held = sync::drive::page_write::work_out_kept(*slot, sync_db, kLocal);
        kept += held ? held->projection.spans.size() : 0;
        benchmark::DoNotOptimize(held);
        if (take && held) held_all.push_back(std::move(*held));
      }
      if (give_up) slot.reset();
    }
    double took = nolvi::bench::thread_us() - start;
    ok = ok && writes.commit().has_value() && (!keep || kept > 0);
    if (ok && take) {
      sync::drive::page_write::KeptProjections projections;
      projections.keep(sync_db, kLocal, std::move(held_all));
      std::size_t written = 0;
      const double from = nolvi::bench::thread_us();
      for (const Sealed& s : sealed) {
        auto write = projections.take(sync_db, kLocal, s.page);
        written += write ? write->text.size() : 0;
        benchmark::DoNotOptimize(write);
      }
      took += nolvi::bench::thread_us() - from;
      ok = written > 0;
    }
    if (!ok) {
      state.SkipWithError("a seat failed");
      break;
    }
    total += took;
    ++runs;
    state.SetIterationTime(took / 1e6);
  }
  if (runs > 0) state.counters["us_a_page"] = total / static_cast<double>(runs * kPagesAnIteration);
}

void BM_SeatOnly(benchmark::State& state) { seat_pages(state, false); }
void BM_SeatAndKeep(benchmark::State& state) { seat_pages(state, true); }
void BM_SeatKeepAndGiveUp(benchmark::State& state) { seat_pages(state, true, true); }
void BM_SeatOwedKeepAndGiveUp(benchmark::State& state) {
  seat_pages(state, true, true, sync::onboarding::SeatEngine::Owed);
}
void BM_SeatOwedKeepGiveUpAndTake(benchmark::State& state) {
  seat_pages(state, true, true, sync::onboarding::SeatEngine::Owed, true);
}

BENCHMARK(BM_SeatOnly)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeatAndKeep)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeatKeepAndGiveUp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeatOwedKeepAndGiveUp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeatOwedKeepGiveUpAndTake)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
