// The batch round's groundwork: splitting 10,000 page requests into
// slices, a round-boundary eviction over 20,000 resident replicas, and the
// push exchange sending 1,000 changed pages (one frame each) to a real
// relay on loopback (goal: under 2 s).
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=batch_round

#include <benchmark/benchmark.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace chunking = drive::exchange::chunking;
namespace push = drive::exchange::push;
namespace sync_protocol = nolvi::sync_protocol;
namespace sync_engine = nolvi::sync_engine;

db::PageId numbered(std::uint8_t tag, std::uint32_t n) {
  db::PageId p = filled(0);
  p[0] = tag;
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

// `count` pages with one 200-byte frame of `actor` each and a two-actor
// report.
std::vector<relay_client::PageRequest> one_frame_pages(const db::VaultId& vault, std::uint8_t tag,
                                                       std::uint32_t count) {
  std::vector<relay_client::PageRequest> pages;
  pages.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    relay_client::PageRequest p;
    p.page = numbered(tag, i);
    p.report = sync_protocol::VersionVector{{{7, 1}, {8, 3}}};
    sync_protocol::Envelope e;
    e.vault = vault;
    e.page = p.page;
    e.actor = 7;
    e.seq = 1;
    e.ciphertext.assign(200, static_cast<std::uint8_t>(i));
    p.upload.push_back(std::move(e));
    pages.push_back(std::move(p));
  }
  return pages;
}

struct Store {
  nolvi::relay::testing::TempFolder dir;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb db{dir.path() / "data", exhaustion, false, {}};
};

void batch_round_split_10000(benchmark::State& state) {
  Store store;
  const auto pages = one_frame_pages(filled(1), 0xa0, 10'000);
  std::size_t slices = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto input = pages;
    state.ResumeTiming();
    auto split = chunking::split_into_slices(store.db, "v1", std::move(input));
    if (!split) {
      state.SkipWithError("the split failed");
      return;
    }
    slices = 0;
    while (auto slice = split->next()) {
      benchmark::DoNotOptimize(slice->size());
      ++slices;
    }
  }
  state.counters["slices"] = static_cast<double>(slices);
}
BENCHMARK(batch_round_split_10000)->Unit(benchmark::kMillisecond);

void batch_round_boundary_eviction_20000(benchmark::State& state) {
  Store store;
  constexpr std::uint32_t kReplicas = 20'000;
  std::uint64_t evicted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drive::state::SyncState sync_state;
    std::uint64_t total = 0;
    {
      auto map = sync_state.residency.lock();
      for (std::uint32_t i = 0; i < kReplicas; ++i) {
        // Four vaults, stamps interleaved across them, every third replica
        // resting on a compaction.
        auto& pages = (*map)["vault-" + std::to_string(i % 4)];
        replica::PageReplica r{.engine = sync_engine::Engine::create(7).value(),
                               .forest = {},
                               .frontier = {},
                               .outbound = {},
                               .actor = 7,
                               .vault = filled(1),
                               .page = numbered(0xb0, i),
                               .next_seq = 1,
                               .tick = 1,
                               .through = 0,
                               .advisory = {},
                               .reship_from = {},
                               .through_unsaved = false,
                               .compacted = i % 3 == 0,
                               .residency_stamp = (i * 7919u) % kReplicas,
                               .held_back = {},
                               .applied_actors = {}};
        sync_protocol::Envelope frame;
        frame.ciphertext.assign(512, 1);
        r.outbound.push_back(std::move(frame));
        total += drive::exchange::resident_size(r);
        pages.emplace(r.page, std::move(r));
      }
    }
    // Half of the set has to go.
    *sync_state.residency_budget.lock() = total / 2;
    state.ResumeTiming();
    if (!drive::exchange::evict_to_residency_budget(sync_state, store.db, 0)) {
      state.SkipWithError("the eviction failed");
      return;
    }
    state.PauseTiming();
    std::uint64_t left = 0;
    for (const auto& [vault, pages] : *sync_state.residency.lock()) left += pages.size();
    evicted = kReplicas - left;
    state.ResumeTiming();
  }
  state.counters["evicted"] = static_cast<double>(evicted);
}
BENCHMARK(batch_round_boundary_eviction_20000)->Unit(benchmark::kMillisecond);

void batch_round_send_push_1000(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  Store store;
  RelayClient a = v.device(v.token_a);
  relay_client::RoundTally tally;
  relay_client::RoundRelay round(a, tally, v.write, v.root);
  // No other device writes the registry, so no push is withheld.
  push::RegistryIntake intake{
      [](std::span<const sync_protocol::Envelope>) -> nolvi::Result<drive::registry::IntakeReport> {
        return drive::registry::IntakeReport{};
      },
      [](drive::registry::IntakeReport) {}};
  std::uint8_t round_no = 0;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pages = one_frame_pages(v.vault, static_cast<std::uint8_t>(0xc0 + round_no++), 1'000);
    const std::uint64_t before = tally.relay_calls;
    state.ResumeTiming();
    auto slices = chunking::split_into_slices(store.db, "v1", std::move(pages));
    if (!slices) {
      state.SkipWithError("the split failed");
      return;
    }
    std::uint64_t armed = 0;
    while (auto slice = slices->next()) {
      auto sent = push::send_push(round, v.vault, "v1", std::move(*slice), armed, intake);
      if (!sent) {
        state.SkipWithError(("a push failed: " + sent.error().message()).c_str());
        return;
      }
      armed = sent->armed;
    }
    requests = tally.relay_calls - before;
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(batch_round_send_push_1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
