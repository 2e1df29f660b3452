// One round's asset register push at its cap: 128 register writes, each a
// new attachment this device found, planned, sealed and sent in one batch
// to a real relay on loopback, with the floor raised in the account store
// before and every verdict written to its row after. Each iteration pushes
// 128 assets the relay has never seen. The verdicts are written row by
// row, each its own commit, in the temporary folder (TMPDIR=/dev/shm puts
// the stores on tmpfs). Figures: p50 and p99 of one push, wall-clock.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=RegisterPush

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/client/percentiles.hpp"
#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

namespace {

using namespace nolvi::features::sync::relay_client;
using namespace nolvi::bench;
namespace assets = nolvi::features::sync::drive::assets;
namespace db = nolvi::features::sync::db;

db::AssetRow owing_row(std::uint32_t n) {
  db::AssetRow row;
  for (std::size_t b = 0; b < 4; ++b) row.asset[b] = static_cast<std::uint8_t>(n >> (8 * (3 - b)));
  row.path = "assets/photos/image-" + std::to_string(n) + ".png";
  sp::Digest hash;
  hash.fill(static_cast<std::uint8_t>(n));
  row.local = db::AssetLocal{120'000, 1'700'000'000'000, hash};
  return row;
}

void BM_RegisterPush128(benchmark::State& state) {
  BoundVault vault;
  if (!vault.ready) {
    state.SkipWithError("the relay did not start");
    return;
  }
  rt::TempFolder data;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb store{data.path(), exhaustion, false};
  auto account = nolvi::features::sync::account::open_or_degrade(data.path(), exhaustion);
  auto actor = account->device_actor_id();
  if (account->degraded() || !actor) {
    state.SkipWithError("no account store");
    return;
  }
  RelayClient client = vault.device(vault.token_a);
  RoundTally tally;
  sp::Key key;
  key.data()[0] = 9;
  std::vector<double> millis;
  std::uint32_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::AssetRow> rows;
    for (std::size_t i = 0; i < assets::lane::kRegisterWriteCap; ++i)
      rows.push_back(owing_row(next++));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    RoundRelay round(client, tally, vault.write, vault.root);
    auto pushed = assets::lane::push_register(rows, {}, *account, store, round, "v1", vault.vault,
                                              key, *actor, 0);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!pushed || pushed->writes.size() != assets::lane::kRegisterWriteCap || !rows.back().reg) {
      state.SkipWithError(pushed ? "the push was short" : pushed.error().message().c_str());
      break;
    }
  }
  report_percentiles(state, std::move(millis), "ms");
}

BENCHMARK(BM_RegisterPush128)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
