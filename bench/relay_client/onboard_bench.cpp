// A fresh device onboarding a vault page by page against a real relay on
// loopback: another device pushed 1,000 pages of 20 frames, each with its
// snapshot, and the repair and onboarding leg takes each page's snapshot
// as its baseline and drains its frames, one exchange a page, under the
// shared 64 MiB residency budget, and again under a budget that holds a
// tenth of them. Reports pages/s and the relay requests of one run.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=onboard

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include "bench/relay_client/bound_vault.hpp"
#include "bench/relay_client/writer_ops.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/repair/repair.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace sync_engine = nolvi::sync_engine;

constexpr std::uint32_t kPages = 1'000;
constexpr std::size_t kFrames = 20;
constexpr std::string_view kLocal = "v1";
constexpr db::ActorId kOwn = 7;
constexpr db::ActorId kPeer = 8;

// The peer's frames and snapshots on the relay, 50 pages a push.
bool fill_relay(BoundVault& bound, const sp::Key& key,
                const std::vector<sync_engine::OpRecord>& ops) {
  RelayClient peer = bound.device(bound.token_b);
  relay_client::RoundBudget budget;
  relay_client::RelayScope scope{peer, budget, bound.write, bound.root};
  for (std::uint32_t at = 0; at < kPages; at += 50) {
    relay_client::BatchRequest push{bound.vault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    for (std::uint32_t n = at; n < std::min(kPages, at + 50); ++n) {
      relay_client::PageRequest& p = push.pages.emplace_back();
      p.page = page_no(n);
      for (std::size_t i = 0; i < ops.size(); ++i) {
        p.upload.push_back(replica::seal_op_frame(key, bound.vault, p.page, kPeer, i + 1, ops[i]));
      }
      p.want_snapshot = true;
      relay_client::SealedPayload snapshot;
      randombytes_buf(snapshot.nonce.data(), snapshot.nonce.size());
      const std::string text = fmt::format("- page {}\n- its second line\n", n);
      snapshot.ciphertext = sp::seal::seal_frame(
          key, snapshot.nonce, sp::FrameKind::Snapshot, bound.vault, p.page, 0, 0,
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      p.snapshot = std::move(snapshot);
    }
    auto sent = relay_client::post_sync_batch(scope, push);
    if (!sent || sent->verdict != relay_client::BatchVerdict::Ok) return false;
  }
  return true;
}

// A store that knows the vault and every page's path, and nothing else.
std::unique_ptr<db::SyncDb> fresh_store(const std::filesystem::path& folder,
                                        const db::VaultId& vault) {
  auto store =
      std::make_unique<db::SyncDb>(folder, nolvi::kernel::exhaustion::ExhaustionState{}, false);
  if (!store->store_vault_id(kLocal, vault)) return nullptr;
  auto rows =
      store->with_conn_write(kLocal, [](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        std::string sql = "BEGIN;";
        for (std::uint32_t n = 0; n < kPages; ++n) {
          sql += fmt::format("INSERT INTO page_registry (path, page_id) VALUES ('p/{}.md', x'{}');",
                             n, sp::hex_lower(page_no(n)));
        }
        sql += "COMMIT;";
        if (auto r = c.exec(sql); !r)
          return std::unexpected(db::connection::store_error(r.error()));
        return {};
      });
  if (!rows) return nullptr;
  return store;
}

// Onboards the pages under `budget` bytes of residency.
void onboard_under(benchmark::State& state, std::uint64_t budget) {
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  BoundVault bound(sp::derive::write_capability(key));
  const auto ops = writer_ops(kPeer, kFrames);
  if (!bound.ready || !ops || !fill_relay(bound, key, *ops)) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  auto account =
      account::open_or_degrade(data.path(), nolvi::kernel::exhaustion::ExhaustionState{});
  relay_client::SharedRelayClient shared(bound.device(bound.token_a));
  nolvi::kernel::account::UnlockedKeys unlocked;
  nolvi::kernel::fs::FileWriteLock write_lock;

  std::uint64_t requests = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every run onboards into an empty store and sync state.
    auto store = fresh_store(data.path() / fmt::format("data{}", run++), bound.vault);
    if (!store) {
      state.SkipWithError("store not ready");
      return;
    }
    drive::state::SyncState sync_state;
    *sync_state.residency_budget.lock() = budget;
    std::uint32_t reported = 0;
    drive::leg::RoundInputs inputs{.relay = shared,
                                   .sync_db = *store,
                                   .unlocked = unlocked,
                                   .account = *account,
                                   .state = sync_state,
                                   .write_lock = write_lock,
                                   .local_id = std::string(kLocal),
                                   .folder = data.path()};
    inputs.callbacks.progress = [&](std::uint32_t synced, std::uint32_t) { reported = synced; };
    relay_client::RoundBudget budget;
    budget.started = std::chrono::steady_clock::now();
    budget.budget = std::chrono::hours(1);
    inputs.clock = [&] { return budget.started; };
    drive::leg::RoundContext ctx{.vault = bound.vault,
                                 .inputs = inputs,
                                 .budget = budget,
                                 .generation_key = key,
                                 .root_id = bound.root,
                                 .device_actor = kOwn};
    drive::leg::RoundState st;
    for (std::uint32_t n = 0; n < kPages; ++n) st.onboard_set.insert(page_no(n));
    state.ResumeTiming();
    auto ended = drive::run::repair::run_repair_leg(ctx, st);
    state.PauseTiming();
    if (!ended) {
      state.SkipWithError(ended.error().message().c_str());
      return;
    }
    auto failed = store->failed_pages(kLocal);
    if (reported != kPages || !failed || !failed->empty()) {
      state.SkipWithError("not every page was onboarded");
      return;
    }
    requests = budget.relay_calls;
    state.ResumeTiming();
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(kPages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["budget_bytes"] = static_cast<double>(budget);
}

void onboard_1000_pages_of_20(benchmark::State& state) {
  onboard_under(state, drive::state::kResidencyBudget);
}
BENCHMARK(onboard_1000_pages_of_20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same with room for about a tenth of the pages' replicas: past the
// first turns every page seated evicts another, as a large vault's
// recovery does under the shared budget.
void onboard_1000_pages_of_20_past_the_budget(benchmark::State& state) {
  onboard_under(state, std::uint64_t{1} << 20);
}
BENCHMARK(onboard_1000_pages_of_20_past_the_budget)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
