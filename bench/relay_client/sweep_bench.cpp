// The inbound leg's sweep over a vault of 10,000 pages on a real relay on
// loopback: another device wrote one frame of every page, and this device
// holds a baseline of each, so every page is restored as a resident
// replica and compared with the relay's summary, under the 64 MiB
// residency budget and again under 8 MiB, where the sweep evicts as it
// goes. Reports pages/s and the resident bytes: what the vault's page map
// holds when the sweep ends (eviction after a page keeps it within the
// budget throughout) and the growth of the process's peak resident set
// (meaningful for the first run only: the peak is the process's).
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=sweep

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/resource.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

constexpr std::uint32_t kPages = 10'000;
constexpr std::string_view kLocal = "v1";
constexpr db::ActorId kOwn = 7;
constexpr db::ActorId kPeer = 8;

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peer's frames on the relay, 64 pages a push.
bool fill_relay(BoundVault& bound, const sp::Key& key) {
  return push_peer_pages(bound, kPages, kPeer, [&](std::uint32_t n, sp::Envelope& e) {
    const std::string text = fmt::format("- peer line {}\n", n);
    e.ciphertext = sp::seal::seal_frame(
        key, e.nonce, e.kind, bound.vault, e.page, kPeer, 1,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
}

// A baseline of every page in this device's store.
bool fill_store(db::SyncDb& store) {
  for (std::uint32_t n = 0; n < kPages; ++n) {
    auto engine = nolvi::sync_engine::Engine::create(kOwn);
    if (!engine) return false;
    auto baseline = nolvi::sync_mappings::seed::seed_page(
        *engine, fmt::format("- note {}\n- second line\n", n));
    if (!baseline || !store.store_baseline(kLocal, page_no(n), *baseline)) return false;
  }
  return true;
}

void sweep_10k_pages(benchmark::State& state) {
  BoundVault bound;
  if (!bound.ready) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  auto store = std::make_unique<db::SyncDb>(data.path() / "data",
                                            nolvi::kernel::exhaustion::ExhaustionState{}, false);
  if (!store->store_vault_id(kLocal, bound.vault) || !fill_relay(bound, key) ||
      !fill_store(*store)) {
    state.SkipWithError("relay or store not ready");
    return;
  }
  auto account =
      account::open_or_degrade(data.path(), nolvi::kernel::exhaustion::ExhaustionState{});
  relay_client::SharedRelayClient shared(bound.device(bound.token_a));
  nolvi::kernel::account::UnlockedKeys unlocked;
  drive::state::SyncState sync_state;
  nolvi::kernel::fs::FileWriteLock write_lock;
  drive::leg::RoundInputs inputs{.relay = shared,
                                 .sync_db = *store,
                                 .unlocked = unlocked,
                                 .account = *account,
                                 .state = sync_state,
                                 .write_lock = write_lock,
                                 .local_id = std::string(kLocal),
                                 .folder = data.path()};
  relay_client::RoundBudget budget;
  budget.budget = std::chrono::seconds(120);
  drive::leg::RoundContext ctx{.vault = bound.vault,
                               .inputs = inputs,
                               .budget = budget,
                               .generation_key = key,
                               .root_id = bound.root,
                               .device_actor = kOwn};
  // The shared budget (64 MiB), or a smaller one that makes the sweep evict.
  *sync_state.residency_budget.lock() = static_cast<std::uint64_t>(state.range(0)) << 20;
  db::RegistryReplica replica;
  replica.actor = kOwn;
  replica.vault = bound.vault;

  std::uint64_t resident_end = 0;
  std::size_t behind = 0;
  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    drive::leg::RoundState st;
    auto map = sync_state.residency.lock();
    drive::state::PageMap& pages = drive::exchange::vault_page_map(*map, kLocal);
    pages.clear();
    const auto pair = drive::exchange::residency_elsewhere(sync_state, kLocal, *map, 0);
    auto guard = shared.lock();
    // The bound vault's write capability is the relay's, not one derived
    // from this bench's key.
    relay_client::RoundRelay round(*guard, budget, bound.write, bound.root);
    auto swept = drive::run::legs_in::run_sweep(ctx, st, round, replica, pair, pages);
    if (!swept) {
      state.SkipWithError(swept.error().message().c_str());
      return;
    }
    behind = st.ingest_set.size();
    resident_end = 0;
    for (const auto& [page, r] : pages) resident_end += drive::exchange::resident_size(r);
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(kPages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["behind"] = static_cast<double>(behind);
  state.counters["resident_end_bytes"] = static_cast<double>(resident_end);
  state.counters["budget_bytes"] = static_cast<double>(state.range(0) << 20);
  state.counters["peak_rss_growth_bytes"] = static_cast<double>(max_rss_kib() - rss_before) * 1024;
}
BENCHMARK(sweep_10k_pages)
    ->Arg(64)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
