// The frontier check over a vault of 10,000 live pages on a real relay on
// loopback: another device wrote one frame of every page and this device's
// store holds the frontier a poll left of each, at the relay's change
// cursor. The check asks the relay in 79 exchanges of at most 128 pages
// and passes with a claim. Reports pages/s and the exchanges of one check.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=frontier

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/frontier_check/frontier_check.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

constexpr std::uint32_t kPages = 10'000;
constexpr std::string_view kLocal = "v1";
constexpr db::ActorId kOwn = 7;
constexpr db::ActorId kPeer = 8;

// The peer's frames on the relay, 64 pages a push; the relay's change
// cursor after them.
std::optional<std::uint64_t> fill_relay(BoundVault& bound) {
  const bool pushed = push_peer_pages(bound, kPages, kPeer, [](std::uint32_t n, sp::Envelope& e) {
    e.ciphertext.assign(40, static_cast<std::uint8_t>(n));
  });
  if (!pushed) return std::nullopt;
  RelayClient peer = bound.device(bound.token_b);
  relay_client::RoundBudget budget;
  relay_client::RelayScope scope{peer, budget, bound.write, bound.root};
  // A poll lists a bounded number of changed pages: polled until the
  // cursor stands, as the inbound leg does.
  std::uint64_t after = 0;
  for (;;) {
    relay_client::BatchRequest poll{bound.vault, relay_client::batch_mode::Poll{after}, {}, {}, {}};
    auto polled = relay_client::post_sync_batch(scope, poll);
    if (!polled || !polled->through) return std::nullopt;
    if (*polled->through == after) return after;
    after = *polled->through;
  }
}

void frontier_check_10k_pages(benchmark::State& state) {
  BoundVault bound;
  if (!bound.ready) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  auto store = std::make_unique<db::SyncDb>(data.path() / "data",
                                            nolvi::kernel::exhaustion::ExhaustionState{}, false);
  auto through = fill_relay(bound);
  if (!through || !store->store_vault_id(kLocal, bound.vault) ||
      !store->advance_cursor(kLocal, static_cast<std::int64_t>(*through))) {
    state.SkipWithError("relay or store not ready");
    return;
  }
  db::VersionVector polled;
  polled.counts[kPeer] = 1;
  drive::frontier_check::CheckInputs inputs;
  for (std::uint32_t n = 0; n < kPages; ++n) {
    if (!store->store_frontier(kLocal, page_no(n), polled)) {
      state.SkipWithError("store not ready");
      return;
    }
    inputs.live.insert(page_no(n));
  }
  auto reports = store->report_rows(kLocal, kOwn);
  if (!reports) {
    state.SkipWithError("report rows unreadable");
    return;
  }
  inputs.reports = std::move(*reports);
  inputs.page_map.assign(32, 1);

  relay_client::SharedRelayClient shared(bound.device(bound.token_a));
  std::uint64_t exchanges = 0;
  for (auto _ : state) {
    relay_client::RoundBudget budget;
    auto guard = shared.lock();
    relay_client::RelayScope scope{*guard, budget, bound.write, bound.root};
    auto claim =
        drive::frontier_check::check_frontier(scope, *store, kLocal, bound.vault, kOwn, inputs);
    if (!claim || !*claim) {
      state.SkipWithError(claim ? "the check did not pass" : claim.error().message().c_str());
      return;
    }
    exchanges = budget.relay_calls;
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(kPages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["exchanges"] = static_cast<double>(exchanges);
}
BENCHMARK(frontier_check_10k_pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
