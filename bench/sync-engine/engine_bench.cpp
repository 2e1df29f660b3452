// The merge engine on a long page: 100,000 text operations applied, then the
// snapshot of the result.
#include <benchmark/benchmark.h>

#include <random>

#include "sync-engine/engine.hpp"

using namespace nolvi::sync_engine;

namespace {

constexpr std::size_t OPS = 100'000;
constexpr BlockId BLOCKS = 20;

// 100,000 text ops from one writer: inserts of short runs at random places
// in twenty blocks, with some deletions.
const std::vector<OpRecord>& workload() {
  static const std::vector<OpRecord> ops = [] {
    std::vector<OpRecord> out;
    Engine w = std::move(*Engine::create(1));
    std::mt19937_64 rng(7);
    std::uint64_t now = 1;
    std::optional<Pos> last;
    for (BlockId b = 1; b <= BLOCKS; ++b) {
      last = *Pos::after(last, std::nullopt, 1);
      out.push_back(*w.commit_local(now++, CreateBlock{b, Parent::root(), *last, "p"}));
    }
    while (out.size() < OPS + BLOCKS) {
      const BlockId b = 1 + rng() % BLOCKS;
      const std::uint64_t len = w.visible_text(b).size();
      const std::uint64_t at = len ? rng() % (len + 1) : 0;
      const std::uint64_t del =
          (len > at && rng() % 5 == 0) ? std::min<std::uint64_t>(3, len - at) : 0;
      auto r = w.splice(now++, b, at, del, "lorem ipsum ");
      out.insert(out.end(), r->begin(), r->end());
    }
    out.resize(OPS + BLOCKS);
    return out;
  }();
  return ops;
}

// A fresh replica that receives `ops` in the given order.
Engine receive_all(const std::vector<OpRecord>& ops) {
  Engine e = std::move(*Engine::create(2));
  std::uint64_t now = 1;
  for (const OpRecord& r : ops) (void)e.receive(r, now++, true);
  return e;
}

void receive_bench(benchmark::State& state, const std::vector<OpRecord>& ops) {
  for (auto _ : state) {
    Engine e = receive_all(ops);
    benchmark::DoNotOptimize(e.clock());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ops.size()));
}

void BM_ReceiveTextOps(benchmark::State& state) { receive_bench(state, workload()); }
BENCHMARK(BM_ReceiveTextOps)->Unit(benchmark::kMillisecond);

void BM_ReceiveTextOpsReversed(benchmark::State& state) {
  // Worst order: every op but the first waits in the buffer until its
  // causes arrive. Kept to the first 2,000 ops: the buffer is retried per
  // pass, which is quadratic in what waits.
  const auto& all = workload();
  const std::vector<OpRecord> ops(all.rbegin() + static_cast<std::ptrdiff_t>(all.size() - 2000),
                                  all.rend());
  receive_bench(state, ops);
}
BENCHMARK(BM_ReceiveTextOpsReversed)->Unit(benchmark::kMillisecond);

void BM_LocalTyping(benchmark::State& state) {
  // 100,000 characters typed by splices into the middle of twenty blocks.
  // A splice walks its block's visible text once, so this grows with the
  // block's length.
  for (auto _ : state) {
    Engine e = std::move(*Engine::create(1));
    std::uint64_t now = 1;
    std::optional<Pos> last;
    for (BlockId b = 1; b <= BLOCKS; ++b) {
      last = *Pos::after(last, std::nullopt, 1);
      (void)e.commit_local(now++, CreateBlock{b, Parent::root(), *last, "p"});
    }
    std::size_t typed = 0;
    for (BlockId b = 1; typed < OPS; b = b % BLOCKS + 1) {
      auto r = e.splice(now++, b, e.visible_text(b).size() / 2, 0, "lorem ipsum dolor sit amet, ");
      typed += r->size();
    }
    benchmark::DoNotOptimize(e.counter());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * OPS));
}
BENCHMARK(BM_LocalTyping)->Unit(benchmark::kMillisecond);

void BM_SnapshotAfter100kOps(benchmark::State& state) {
  const Engine e = receive_all(workload());
  std::size_t elems = 0;
  for (auto _ : state) {
    Snapshot s = e.snapshot();
    elems = s.applied.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["applied"] = static_cast<double>(elems);
}
BENCHMARK(BM_SnapshotAfter100kOps)->Unit(benchmark::kMillisecond);

void BM_LoadSnapshot(benchmark::State& state) {
  const Snapshot s = receive_all(workload()).snapshot();
  for (auto _ : state) {
    auto loaded = Engine::from_snapshot(3, s);
    benchmark::DoNotOptimize(loaded->counter());
  }
}
BENCHMARK(BM_LoadSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A served snapshot holding 20,000 inserts that wait for an element that has
// not arrived: each one is checked against the others while loading.
void BM_LoadSnapshotWithWaitingInserts(benchmark::State& state) {
  Snapshot snap = std::move(*Engine::create(4)).snapshot();
  for (std::uint64_t i = 1; i <= 20'000; ++i) {
    snap.buffered.push_back(OpRecord{
        OpId{Hlc{2, i}, 5}, InsertText{1, ElemId{5, i}, ElemId{5, i - 1}, Side::Right, U'y'}});
    snap.applied.push_back(snap.buffered.back().id);
  }
  for (auto _ : state) {
    auto back = Engine::from_snapshot(4, snap);
    benchmark::DoNotOptimize(back->buffered().size());
  }
}
BENCHMARK(BM_LoadSnapshotWithWaitingInserts)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A served snapshot whose 20,000 blocks each sit under the one before.
void BM_LoadSnapshotOfADeepOutline(benchmark::State& state) {
  Engine w = std::move(*Engine::create(1));
  const Pos pos = *Pos::after(std::nullopt, std::nullopt, 1);
  (void)w.commit_local(1, CreateBlock{1, Parent::root(), pos, "bullet"});
  for (BlockId b = 2; b <= 20'000; ++b)
    (void)w.commit_local(1, CreateBlock{b, Parent::of(b - 1), pos, "bullet"});
  const Snapshot snap = w.snapshot();
  for (auto _ : state) {
    auto back = Engine::from_snapshot(2, snap);
    benchmark::DoNotOptimize(back->tree().log().size());
  }
}
BENCHMARK(BM_LoadSnapshotOfADeepOutline)->Unit(benchmark::kMillisecond);

}  // namespace
