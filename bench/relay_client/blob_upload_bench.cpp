// Snapshots and compactions handed to a real relay on loopback: 1,000
// owed snapshots of 4 KB pages built from their baselines, sealed and
// packed into blob containers (the containers a round sends are reported
// beside the time), and one 3 MiB compaction staged through a part
// session.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=blob_upload

#include <benchmark/benchmark.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/blobs/blobs.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace exchange = drive::exchange;
namespace blobs = drive::blobs;

constexpr std::size_t kPages = 1'000;
constexpr std::size_t kPageText = 4'096;
constexpr std::size_t kCompaction = 3 * 1024 * 1024;

db::PageId page_id(std::size_t n, std::uint8_t round) {
  db::PageId page = filled(0x40);
  page[0] = round;
  page[14] = static_cast<std::uint8_t>(n >> 8);
  page[15] = static_cast<std::uint8_t>(n);
  return page;
}

struct Bench {
  BoundVault vault;
  rt::TempFolder data;
  db::SyncDb store{data.path(), nolvi::kernel::exhaustion::ExhaustionState(), false};
  relay_client::RelayClient relay = vault.device(vault.token_a);
  relay_client::RoundTally tally;
  sp::Key page_key;
  std::uint8_t round = 0;

  relay_client::RoundRelay round_relay() {
    return relay_client::RoundRelay(relay, tally, vault.write, vault.root);
  }
};

void blob_upload_1000_owed_snapshots_of_4kb(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  exchange::push::RegistryIntake intake;
  intake.accept =
      [](std::span<const sp::Envelope>) -> nolvi::Result<drive::registry::IntakeReport> {
    return std::unexpected(nolvi::CommandError::sync("no registry news expected"));
  };
  intake.absorb = [](drive::registry::IntakeReport) {};
  std::uint64_t containers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++b.round;
    std::vector<db::PageId> owed;
    for (std::size_t i = 0; i < kPages; ++i) {
      db::Baseline baseline;
      baseline.blocks.push_back({1, "paragraph",
                                 std::string(kPageText, static_cast<char>('a' + i % 26)),
                                 std::nullopt, 0, "", ""});
      owed.push_back(page_id(i, b.round));
      if (!b.store.store_baseline("bench", owed.back(), baseline)) {
        state.SkipWithError("a baseline was not stored");
        return;
      }
    }
    drive::state::SyncState sync_state;
    std::uint64_t armed = 0;
    const std::uint64_t calls = b.tally.relay_calls;
    relay_client::RoundRelay round = b.round_relay();
    state.ResumeTiming();
    auto served = exchange::snapshots::serve_owed_snapshots(
        round, b.store, "bench", sync_state, b.vault.vault, b.page_key, armed, owed, intake);
    if (!served) {
      state.SkipWithError(served.error().message().c_str());
      return;
    }
    containers += b.tally.relay_calls - calls;
  }
  state.counters["containers_per_round"] =
      benchmark::Counter(static_cast<double>(containers) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPages * kPageText));
}
BENCHMARK(blob_upload_1000_owed_snapshots_of_4kb)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void blob_upload_3mib_staged_compaction(benchmark::State& state) {
  Bench b;
  if (!b.vault.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    blobs::BlobUpload upload;
    upload.page = page_id(0, ++b.round);
    upload.nonce.fill(3);
    upload.cut = relay_client::VersionVector{{{7, 64}}};
    upload.floor = relay_client::VersionVector{{{7, 64}}};
    upload.ciphertext.resize(kCompaction);
    for (std::size_t i = 0; i < kCompaction; ++i)
      upload.ciphertext[i] = static_cast<std::uint8_t>((i * 131 + b.round) % 251);
    std::vector<blobs::BlobUpload> list;
    list.push_back(std::move(upload));
    relay_client::RoundRelay round = b.round_relay();
    state.ResumeTiming();
    auto done = blobs::upload_blob_container(round, b.store, "bench", b.vault.vault,
                                             blobs::BlobKind::Compaction, std::move(list));
    if (done.error || done.outcomes.size() != 1 ||
        done.outcomes[0].second.kind != blobs::BlobOutcome::Kind::Staged) {
      state.SkipWithError("the compaction was not staged");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCompaction));
}
BENCHMARK(blob_upload_3mib_staged_compaction)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
