// The asset lane on a real relay on loopback. A device that holds 100 new
// 1 MiB images while the account's other device published 100 of its own
// runs rounds (the register page applied, then the lane) until it has
// published all of its images and fetched all of the other's; each round
// moves at most the lane's 32 MiB budget, so this takes several. Beside
// it, one 25 MiB attachment fetched in parts and opened.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=asset_lane

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace assets = nolvi::features::sync::drive::assets;
namespace fsys = std::filesystem;

constexpr std::size_t kImage = 1024 * 1024;
constexpr std::size_t kImages = 100;
constexpr std::size_t kLarge = 25 * 1024 * 1024;

std::string bytes_of(std::size_t n, std::size_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + 3) % 251);
  return out;
}

// One device of the account: its vault folder, sync store, account store
// and relay client.
struct Device {
  rt::TempFolder data;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb store{data.path() / "data", exhaustion, false};
  std::shared_ptr<account::Store> account = account::open_or_degrade(data.path(), exhaustion);
  std::uint64_t actor = account->degraded() ? 0 : *account->device_actor_id();
  nolvi::kernel::fs::FileWriteLock lock;
  drive::state::SyncState state;
  relay_client::RelayClient relay;

  explicit Device(relay_client::RelayClient c) : relay(std::move(c)) {
    fsys::create_directories(root() / "assets");
  }
  fsys::path root() const { return data.path() / "vault"; }

  void put_images(std::string_view prefix, std::size_t round) {
    for (std::size_t i = 0; i < kImages; ++i) {
      std::ofstream(root() / "assets" / fmt::format("{}-{}-{}.png", prefix, round, i),
                    std::ios::binary)
          << bytes_of(kImage, round * 1000 + i);
    }
  }

  // One round's asset work: the register page after this device's cursor
  // applied, then the lane. False when either failed.
  bool round(BoundVault& v, const sp::Key& key) {
    relay_client::RoundTally tally;
    relay_client::RelayScope scope{relay, tally, v.write, v.root};
    relay_client::BatchRequest poll{v.vault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    poll.assets.emplace();
    auto cursor = store.asset_cursor("bench");
    if (!cursor) return false;
    poll.assets->after = static_cast<std::uint64_t>(cursor->value_or(0));
    auto answer = relay_client::post_sync_batch(scope, poll);
    if (!answer || !answer->assets) return false;
    std::vector<std::string> kept, restored;
    auto applied = assets::apply::apply_asset_registers(
        store, lock, exhaustion, "bench", v.vault, key, actor, root(),
        {answer->assets->records, answer->assets->through}, kept, restored, nullptr);
    if (!applied) return false;
    relay_client::RoundRelay r(relay, tally, v.write, v.root);
    assets::lane::LaneInputs in{"bench", v.vault, key, actor, root(), 0, true, {}, {}, {}};
    return assets::lane::run_asset_lane(r, store, *account, state, lock, exhaustion, in)
        .has_value();
  }

  // Every live row holds its register revision's bytes.
  bool settled() {
    auto rows = store.asset_rows("bench");
    if (!rows) return false;
    for (const db::AssetRow& row : *rows) {
      if (row.reg && !row.reg->tombstone && row.materialized != row.reg->revision) return false;
    }
    return !rows->empty();
  }

  // Rounds until settled; the count, or 0 when a round failed or 50 did
  // not settle it.
  int rounds_until_settled(BoundVault& v, const sp::Key& key) {
    for (int n = 1; n <= 50; ++n) {
      if (!round(v, key)) return 0;
      if (settled()) return n;
    }
    return 0;
  }
};

sp::Key bench_key() {
  sp::Key key;
  key.data()[0] = 5;
  return key;
}

void asset_lane_100_images_each_way(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  const sp::Key key = bench_key();
  Device mine(v.device(v.token_a));
  Device theirs(v.device(v.token_b));
  std::size_t round = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    theirs.put_images("theirs", round);
    if (theirs.rounds_until_settled(v, key) == 0) {
      state.SkipWithError("the other device did not publish its images");
      return;
    }
    mine.put_images("mine", round);
    state.ResumeTiming();
    const int n = mine.rounds_until_settled(v, key);
    if (n == 0) {
      state.SkipWithError("the device did not settle");
      return;
    }
    rounds += n;
  }
  state.counters["rounds"] = benchmark::Counter(rounds, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kImages * kImage));
}
BENCHMARK(asset_lane_100_images_each_way)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void asset_lane_fetch_25mib(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  const sp::Key key = bench_key();
  Device publisher(v.device(v.token_a));
  std::ofstream(publisher.root() / "assets" / "large.png", std::ios::binary) << bytes_of(kLarge, 1);
  if (publisher.rounds_until_settled(v, key) == 0) {
    state.SkipWithError("the attachment was not published");
    return;
  }
  // The reference comes back with the register page that records it.
  Device reader(v.device(v.token_b));
  relay_client::RoundTally poll_tally;
  relay_client::RelayScope scope{reader.relay, poll_tally, v.write, v.root};
  relay_client::BatchRequest poll{v.vault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
  poll.assets.emplace();
  poll.assets->after = 0;
  auto answer = relay_client::post_sync_batch(scope, poll);
  if (!answer || !answer->assets || answer->assets->records.size() != 1 ||
      !answer->assets->records[0].blob) {
    state.SkipWithError("the register does not name the bytes");
    return;
  }
  const relay_client::AssetRecord& record = answer->assets->records[0];
  const db::AssetBlobRef ref{record.blob->seal, static_cast<std::int64_t>(record.blob->total_len),
                             record.blob->nonce};
  for (auto _ : state) {
    relay_client::RoundTally tally;
    relay_client::RoundRelay r(reader.relay, tally, v.write, v.root);
    assets::lane::ProgressContext ctx{tally, reader.state, "bench", {}, 0, {}};
    auto mark = assets::lane::InFlightMark::begin(ctx, "assets/large.png", kLarge);
    auto out = assets::transfer::fetch_asset_parts(r, v.vault, key, record.asset, record.revision,
                                                   ref, *mark);
    if (!out || !std::holds_alternative<assets::transfer::FetchedBytes>(*out)) {
      state.SkipWithError("the attachment did not come back");
      return;
    }
    benchmark::DoNotOptimize(std::get<assets::transfer::FetchedBytes>(*out).plaintext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}
BENCHMARK(asset_lane_fetch_25mib)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
