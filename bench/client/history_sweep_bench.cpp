#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/lib/build_info.hpp"
#include "history_store.hpp"

// The history sweep settling 100,000 records this device shared against
// the relay's key listing: once when the relay lists exactly those keys
// (every key is looked up, then the thinning plan is computed to find what
// the relay lost), once when it lists one key more (every key is looked up,
// then the cursor is rewound). The relay is never reached.
namespace {

namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;
namespace sync = nolvi::features::sync;

constexpr long kRecords = 100'000;
using hb::kActor;
using hb::kPlane;

// Moves the seeded records onto the plane as this device's shared ones.
bool share_all(const std::filesystem::path& root) {
  auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                nolvi::sqlstore::OpenMode::Existing);
  return conn && conn->exec(
                         "UPDATE history_records SET plane = x'ABABABABABABABABABABABABABABABAB', "
                         "actor = x'0000000000000007', shared = 1")
                     .has_value();
}

void sweep_against(benchmark::State& state, bool one_unknown) {
  const auto root = hb::make_root("sweep");
  // Ten records a page an hour apart: thinning keeps most of them.
  if (!hb::fill(root, {.records = kRecords,
                       .pages = kRecords / 10,
                       .contents = 1'000,
                       .content_bytes = 64,
                       .minted_step_ms = 3'600'000}) ||
      !share_all(root)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  hl::sweep::SweepListing listing{{}, 500'000};
  for (long seq = 1; seq <= kRecords; ++seq) {
    listing.keys.emplace(kActor, static_cast<std::uint64_t>(seq));
  }
  const hl::sweep::KeySet shared = listing.keys;
  if (one_unknown) listing.keys.emplace(kActor + 1, 1);

  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  nolvi::features::history::db::HistoryDb history(root, exhaustion);
  hb::BenchAccountStore account(root / "account.db");
  sync::db::SyncDb sync_db(root, exhaustion, false);
  sync::drive::state::SyncState sync_state;
  hb::FixedLaneClock clock;
  sync::relay_client::RelayClient client{
      "http://127.0.0.1:9",
      sync::relay_client::new_relay_transport(nolvi::lib::kBuildIdentity, std::nullopt)};
  sync::relay_client::RoundBudget budget;
  nolvi::sync_protocol::Key generation_key;
  hl::RoundHistoryRelay relay{client, budget, generation_key, kPlane};
  const hl::HistoryLaneContext cx{relay, history, account, sync_db, sync_state, "v1", nullptr,
                                  clock, {},      kPlane,  kActor,  false,      {}};

  for (auto _ : state) {
    auto swept = hl::sweep::sweep_history(cx, listing, shared);
    if (!swept) {
      state.SkipWithError("the sweep failed");
      break;
    }
  }
  std::filesystem::remove_all(root);
}

void BM_HistorySweepSameKeys(benchmark::State& state) { sweep_against(state, false); }
BENCHMARK(BM_HistorySweepSameKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistorySweepOneUnknownKey(benchmark::State& state) { sweep_against(state, true); }
BENCHMARK(BM_HistorySweepOneUnknownKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
