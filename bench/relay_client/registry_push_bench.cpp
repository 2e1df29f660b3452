// A device's own registry stream of 10,000 frames: pushed to a real relay
// on loopback in runs of 2,048 (once: the relay keeps a registry stream,
// so a second round would find it held), and the round's registry replica restored from it
// (decode, open, a Merkle leaf and a register merge per frame).
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=registry

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/registry/registry.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

// Pushes and restores one actor's registry stream of 10,000 sealed frames. Each benchmark builds
// its own Stream, which fills a local store before any timing starts. The push sends that store's
// frames through a registry lane and then asks the relay how far it holds the actor's stream; the
// restore needs no relay and rebuilds the replica from the local store alone. Both take the last
// sequence number as proof that the stream is complete.
constexpr std::uint64_t kFrames = 10'000;
constexpr db::ActorId kActor = 7;

struct Stream {
  rt::TempFolder data;
  // This initializer uses `data`, so the folder must be declared before the store. The same order
  // closes the store before the folder goes away.
  std::unique_ptr<db::SyncDb> store = std::make_unique<db::SyncDb>(
      data.path() / "data", nolvi::kernel::exhaustion::ExhaustionState{}, false);
  sp::Key key;
  Id16 vault = filled(1);
  bool ready = false;

  Stream() {
    randombytes_buf(key.data(), key.size());
    auto filled_in =
        store->with_conn_write("v1", [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<void> {
          auto fail = [](const nolvi::sqlstore::StoreError& e) {
            return std::unexpected(db::connection::store_error(e));
          };
          auto tx = nolvi::sqlstore::Transaction::begin(conn);
          if (!tx) return fail(tx.error());
          for (std::uint64_t seq = 1; seq <= kFrames; ++seq) {
            db::PageRegister reg;
            // Stamps rise with the sequence number, so frame 1 carries 1,700,000,000,001 and no
            // two frames share one. With a random page id and a numbered path as well, each frame
            // describes a page of its own.
            reg.stamp = {1'700'000'000'000ULL + seq, 0};
            reg.actor = kActor;
            randombytes_buf(reg.page.data(), reg.page.size());
            reg.path = fmt::format("notes/page-{:05}.md", seq);
            auto framed = db::frames::seal_register_frame(key, vault, kActor, seq, reg);
            // Every row gets a page of 16 zero bytes and the same actor, so rows are told apart by
            // seq. The SQL text never changes, which lets the cached statement serve all 10,000
            // inserts.
            auto st = conn.prepare_cached(
                "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (zeroblob(16), ?1, ?2, "
                "?3)");
            if (!st) return fail(st.error());
            // The braced list makes all three binds, in order, before the loop looks at the first
            // result.
            for (auto r : {(*st)->bind(1, static_cast<std::int64_t>(kActor)),
                           (*st)->bind(2, static_cast<std::int64_t>(seq)),
                           (*st)->bind_blob(3, framed.frame)}) {
              if (!r) return fail(r.error());
            }
            if (auto r = (*st)->run(); !r) return fail(r.error());
          }
          if (auto r = tx->commit(); !r) return fail(r.error());
          return {};
        });
    // A constructor returns no result, so the outcome is kept in this flag, and both benchmarks
    // must test it before they use the store.
    ready = filled_in.has_value();
  }
};

void registry_push_10k(benchmark::State& state) {
  BoundVault bound;
  Stream stream;
  if (!bound.ready || !stream.ready) {
    state.SkipWithError("relay or store not ready");
    return;
  }
  relay_client::RelayClient relay = bound.device(bound.token_a);
  relay_client::RoundBudget budget;
  relay_client::RoundRelay round{relay, budget, bound.write, bound.root};
  db::RegistryReplica replica;
  replica.actor = kActor;
  replica.vault = bound.vault;
  replica.vault_root = stream.data.path();
  for (auto _ : state) {
    drive::registry::IntakeReport report;
    drive::registry::RegistryLane lane{round,       *stream.store, "v1",
                                       bound.vault, stream.key,    std::nullopt};
    auto pushed = drive::registry::push_registry_frames(lane, kActor, {}, replica, report);
    if (!pushed) {
      state.SkipWithError(pushed.error().message().c_str());
      return;
    }
    state.PauseTiming();
    // The check runs with the timer paused. Numbering starts at 1, so a complete stream shows a
    // counter of exactly 10,000 for the actor; a lower value means that part of it did not arrive.
    auto held = drive::registry::probe_served_vv(round, bound.vault);
    if (!held || held->counter(kActor) != kFrames) {
      state.SkipWithError("the relay does not hold the pushed stream");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(kFrames);
}
BENCHMARK(registry_push_10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void registry_restore_10k(benchmark::State& state) {
  Stream stream;
  if (!stream.ready) {
    state.SkipWithError("store not ready");
    return;
  }
  for (auto _ : state) {
    // The vault id and key must be the ones the frames were sealed with, so both come from the
    // Stream itself.
    auto replica = drive::registry::restore_registry_replica(
        *stream.store, "v1", stream.vault, stream.data.path(), kActor, stream.key);
    // After frames 1 to 10,000 the next free number is 10,001; any other value means the restore
    // stopped short or found something else.
    if (!replica || replica->next_seq != kFrames + 1) {
      state.SkipWithError("restore failed");
      return;
    }
    benchmark::DoNotOptimize(replica->registers.size());
  }
  state.counters["frames"] = static_cast<double>(kFrames);
}
// No iteration count is fixed here, unlike for the push, so the library chooses how often to
// repeat the restore.
BENCHMARK(registry_restore_10k)->Unit(benchmark::kMillisecond);

}  // namespace
