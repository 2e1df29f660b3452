// A relay compaction adopted over a page that holds 10,000 stored frames
// of this device: fetched from a real relay on loopback, opened, decoded,
// the engine rebuilt and every stored frame opened and applied again, then
// the checkpoint stored and the frames under the new base pruned. Once:
// the adoption prunes what a second one would replay.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=adopt

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

// Sets the op count, the top sequence number and the count in the compaction's cut alike, so the
// cut covers each frame made here.
constexpr std::uint64_t kFrames = 10'000;
constexpr db::ActorId kActor = 7;

// One block typed into a character at a time: every op needs the ones
// before it.
std::vector<nolvi::sync_engine::OpRecord> typing(nolvi::sync_engine::Engine& engine) {
  using namespace nolvi::sync_engine;
  std::vector<OpRecord> ops;
  // Takes 1 as its first argument, and the splices go on from 2. Any failure returns an empty
  // vector, which the caller catches by comparing the size with kFrames.
  auto created =
      engine.commit_local(1, CreateBlock{1, Parent::root(), *Pos::between({}, {}, kActor), "p"});
  if (!created) return {};
  ops.push_back(*created);
  for (std::uint64_t i = 1; ops.size() < kFrames; ++i) {
    // Offset i - 1 is the end of the text so far: i = 1 types at 0, i = 2 at 1. The loop is
    // bounded by ops.size(), not by i, because a splice returns a range of ops.
    auto typed = engine.splice(1 + i, 1, i - 1, 0, "x");
    if (!typed) return {};
    ops.insert(ops.end(), typed->begin(), typed->end());
  }
  // Cuts off the surplus when the last splice brings more ops than were needed, since the caller
  // accepts no other size.
  ops.resize(kFrames);
  return ops;
}

void adopt_compaction_10k(benchmark::State& state) {
  BoundVault bound;
  if (!bound.ready) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  db::SyncDb store(data.path() / "data", nolvi::kernel::exhaustion::ExhaustionState{}, false);
  // One random key seals the frames and the compaction and is handed to the restore and the
  // adoption; with another key the sealed data would not open.
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  const db::PageId page = filled(2);
  auto engine = nolvi::sync_engine::Engine::create(kActor);
  const auto ops = typing(*engine);
  if (ops.size() != kFrames) {
    state.SkipWithError("ops not made");
    return;
  }
  std::vector<sp::Envelope> frames;
  // Sequence numbers start at 1 and the vector at 0, so seq 1 seals ops[0] and seq 10,000 seals
  // ops[9,999].
  for (std::uint64_t seq = 1; seq <= kFrames; ++seq)
    frames.push_back(replica::seal_op_frame(key, bound.vault, page, kActor, seq, ops[seq - 1]));
  // The first failed insert ends the loop and becomes the result, checked below together with the
  // restore.
  auto stored = store.with_conn_write("v1", [&](nolvi::sqlstore::Connection& c) {
    for (const auto& f : frames) {
      if (auto ok = db::frame_log::insert(c, page, f.actor, f.seq, sp::encode_envelope(f)); !ok)
        return ok;
    }
    return nolvi::Result<void>{};
  });
  // Has to follow the inserts, so that the page is restored from a store that already holds the
  // frames.
  auto restored = replica::restore_page(store, "v1", bound.vault, page, kActor, key);
  if (!stored || !restored) {
    state.SkipWithError("store not ready");
    return;
  }

  relay_client::RelayClient relay = bound.device(bound.token_a);
  relay_client::RoundBudget budget;
  relay_client::RelayScope scope{relay, budget, bound.write, bound.root};
  // 10,000 frames make 20 batches: 19 of 512, then one from index 9,728 with the remaining 272.
  // The min keeps that last range from running past the end of the vector.
  for (std::size_t at = 0; at < frames.size(); at += 512) {
    relay_client::BatchRequest push{bound.vault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    auto& p = push.pages.emplace_back();
    p.page = page;
    p.upload.assign(frames.begin() + static_cast<long>(at),
                    frames.begin() + static_cast<long>(std::min(frames.size(), at + 512)));
    if (!relay_client::post_sync_batch(scope, push)) {
      state.SkipWithError("push failed");
      return;
    }
  }
  const sp::VersionVector cut{{{kActor, kFrames}}};
  relay_client::CompactionPayload compaction{cut, {}, {}};
  // The nonce must be filled before sealing, as the seal uses it and the payload carries it to the
  // relay.
  randombytes_buf(compaction.nonce.data(), compaction.nonce.size());
  // The snapshot comes from the engine that typed the ops, so it already contains their text.
  compaction.ciphertext = sp::seal::seal_compaction(
      key, compaction.nonce, bound.vault, page, cut.counts,
      nolvi::sync_mappings_wire::codec::encode_snapshot(engine->snapshot()));
  relay_client::BatchRequest put{bound.vault, relay_client::batch_mode::Push{0}, {}, {}, {}};
  put.pages.emplace_back().page = page;
  put.pages.back().compaction = compaction;
  relay_client::BatchRequest ask{bound.vault, relay_client::batch_mode::Targeted{}, {}, {}, {}};
  ask.pages.emplace_back().page = page;
  ask.pages.back().want_compaction = true;
  if (!relay_client::post_sync_batch(scope, put)) {
    state.SkipWithError("the compaction was not stored");
    return;
  }
  auto answer = relay_client::post_sync_batch(scope, ask);
  // The order of the tests matters: the answer is checked before its pages, and the pages for
  // emptiness before the first is read.
  if (!answer || answer->pages.empty() || !answer->pages[0].compaction_ref) {
    state.SkipWithError("the relay holds no compaction");
    return;
  }
  // Refers into answer, which therefore has to outlive it.
  const relay_client::BlobRef& ref = *answer->pages[0].compaction_ref;
  replica::drain::CompactionRef attached{
      ref.cut,
      {ref.kind, ref.seal, ref.total_len, ref.cut ? std::optional(ref.cut->counts) : std::nullopt,
       ref.nonce}};

  // Sealing, storing, pushing and asking for the reference are all done by now, so only the
  // adoption is timed.
  for (auto _ : state) {
    auto adopted = replica::adopt_relay_compaction(scope, store, *restored, key, "v1", attached);
    if (!adopted) {
      state.SkipWithError(adopted.error().message().c_str());
      return;
    }
  }
  state.counters["frames"] = static_cast<double>(kFrames);
}
// Wall-clock time also counts the waits for the relay, which this thread's CPU time would leave
// out.
BENCHMARK(adopt_compaction_10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
