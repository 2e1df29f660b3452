// The round's push leg against a real relay on loopback: 1,000 changed
// pages pushed, confirmed and checked for owed snapshots and compaction
// (goal: under 2 s), with one own frame a page, and with 20 (an edited
// paragraph's), which the leg sends in several slices a chunk of 64
// pages; and compacting one page of
// 10,000 confirmed own frames (the checkpoint built from every frame,
// sealed, uploaded and turned over).
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=push_leg

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include "bench/relay_client/bound_vault.hpp"
#include "bench/relay_client/writer_ops.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/push/push.hpp"
#include "sync-protocol/derive.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace sync_engine = nolvi::sync_engine;

// Measures two stages of pushing a device's own frames: the whole push leg over many pages, and
// the compaction of a single long page. Both benchmarks derive the relay's write capability from a
// random key, write sealed frames straight into a new store with store_own_frames, and have
// open_round build the round around that store. The first then runs push_leg and asks the store
// whether any page is still unconfirmed. The second sends the frames slice by slice itself, so
// that only run_compaction falls inside the timed part. Stores and rounds are rebuilt with the
// timer paused in every iteration.
constexpr std::string_view kLocal = "v1";
constexpr db::ActorId kOwn = 7;

// Own frames 1..ops.size() of each page, in one transaction.
bool store_own_frames(db::SyncDb& store, const sp::Key& key, const db::VaultId& vault,
                      const std::vector<db::PageId>& pages,
                      const std::vector<sync_engine::OpRecord>& ops) {
  // One transaction spares a commit for each row, which counts at 1,000 pages of 20 frames, or
  // 20,000 inserts. The result is true only when the COMMIT succeeded as well; the error itself is
  // dropped.
  auto done =
      store.with_conn_write(kLocal, [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        if (auto r = c.exec("BEGIN"); !r)
          return std::unexpected(db::connection::store_error(r.error()));
        for (const db::PageId& page : pages) {
          for (std::size_t i = 0; i < ops.size(); ++i) {
            // The same ops serve every page, but page and sequence number go into the sealing, so
            // each frame is sealed for its own place. Index 0 becomes sequence number 1, and the
            // numbers run on without a gap.
            const auto e = replica::seal_op_frame(key, vault, page, kOwn, i + 1, ops[i]);
            if (auto r = db::frame_log::insert(c, page, kOwn, i + 1, sp::encode_envelope(e)); !r)
              return r;
          }
        }
        if (auto r = c.exec("COMMIT"); !r)
          return std::unexpected(db::connection::store_error(r.error()));
        return {};
      });
  return done.has_value();
}

// Holds what one round needs, in an order that matters: members are destroyed last to first, so
// ctx goes before the budget and inputs it was built from, and inputs before sync_state and the
// store. A Round is filled in place and must stay at its address, because the clock set in
// open_round keeps a reference to it.
struct Round {
  std::unique_ptr<db::SyncDb> store;
  drive::state::SyncState sync_state;
  std::unique_ptr<drive::leg::RoundInputs> inputs;
  relay_client::RoundBudget budget;
  std::unique_ptr<drive::leg::RoundContext> ctx;
  drive::leg::RoundState st;
};

// A round over a store that knows the vault, with an hour of budget.
bool open_round(Round& r, const std::filesystem::path& folder, BoundVault& bound,
                const sp::Key& key, relay_client::SharedRelayClient& shared,
                account::Store& account, nolvi::kernel::account::UnlockedKeys& unlocked,
                nolvi::kernel::fs::FileWriteLock& write_lock) {
  r.store =
      std::make_unique<db::SyncDb>(folder, nolvi::kernel::exhaustion::ExhaustionState{}, false);
  // The vault id is stored under the local name before the round is built, so that the local name
  // and the relay's vault belong together in this store.
  if (!r.store->store_vault_id(kLocal, bound.vault)) return false;
  r.inputs = std::make_unique<drive::leg::RoundInputs>(
      drive::leg::RoundInputs{.relay = shared,
                              .sync_db = *r.store,
                              .unlocked = unlocked,
                              .account = account,
                              .state = r.sync_state,
                              .write_lock = write_lock,
                              .local_id = std::string(kLocal),
                              .folder = folder});
  r.budget.started = std::chrono::steady_clock::now();
  r.budget.budget = std::chrono::hours(1);
  // The clock returns the round's own start each time, so by this clock no time passes and the
  // hour cannot run out, however slow the machine is.
  r.inputs->clock = [&r] { return r.budget.started; };
  r.ctx =
      std::make_unique<drive::leg::RoundContext>(drive::leg::RoundContext{.vault = bound.vault,
                                                                          .inputs = *r.inputs,
                                                                          .budget = r.budget,
                                                                          .generation_key = key,
                                                                          .root_id = bound.root,
                                                                          .device_actor = kOwn});
  return true;
}

// The argument: own frames a page.
void push_leg_1000_changed_pages(benchmark::State& state) {
  constexpr std::uint32_t kPages = 1'000;
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  // The capability comes from the same key that later seals the frames and serves as the round's
  // generation key, so the relay's binding and the round agree.
  BoundVault bound(sp::derive::write_capability(key));
  const auto ops = writer_ops(kOwn, static_cast<std::size_t>(state.range(0)));
  if (!bound.ready || !ops) {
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
  std::uint32_t run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh pages every run: the relay keeps what earlier runs pushed.
    Round r;
    std::vector<db::PageId> pages;
    // Page numbers do not overlap between runs: run 0 takes 0 to 999, run 1 takes 1,000 to 1,999
    // and run 2 takes 2,000 to 2,999. `run` is raised only in the next statement, after this loop
    // has used it.
    for (std::uint32_t n = 0; n < kPages; ++n) pages.push_back(page_no(run * kPages + n));
    if (!open_round(r, data.path() / fmt::format("data{}", run++), bound, key, shared, *account,
                    unlocked, write_lock) ||
        !store_own_frames(*r.store, key, bound.vault, pages, *ops)) {
      state.SkipWithError("store not ready");
      return;
    }
    state.ResumeTiming();
    auto ended = drive::run::push::push_leg(*r.ctx, r.st);
    state.PauseTiming();
    // A leg that returned without an error is not enough: the store must also have no page left to
    // push. The query is made with the timer paused, so it does not count towards the leg.
    auto left = drive::run::push::pages_to_push(*r.store, kLocal, kOwn);
    if (!ended || !left || !left->empty()) {
      state.SkipWithError(ended ? "pages were left unconfirmed" : ended.error().message().c_str());
      return;
    }
    // Assigned, not added up, so the counter shows the relay calls of the last iteration and not
    // the sum of all three.
    requests = r.budget.relay_calls;
    state.ResumeTiming();
  }
  // kIsRate divides the total by the measured time: three iterations give 3,000 pages over the
  // time the timer was running.
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(kPages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(push_leg_1000_changed_pages)
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Prepares a page whose 10,000 frames are already on the relay, then times a single compaction
// pass over it. Calling push_leg for the preparation would not do, since that leg checks for
// compaction itself.
void push_leg_compact_page_of_10000_frames(benchmark::State& state) {
  constexpr std::size_t kFrames = 10'000;
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  BoundVault bound(sp::derive::write_capability(key));
  const auto ops = writer_ops(kOwn, kFrames);
  if (!bound.ready || !ops) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  auto account =
      account::open_or_degrade(data.path(), nolvi::kernel::exhaustion::ExhaustionState{});
  relay_client::SharedRelayClient shared(bound.device(bound.token_a));
  nolvi::kernel::account::UnlockedKeys unlocked;
  nolvi::kernel::fs::FileWriteLock write_lock;
  const drive::exchange::push::RegistryIntake intake{
      [](std::span<const sp::Envelope>) -> nolvi::Result<drive::registry::IntakeReport> {
        return drive::registry::IntakeReport{};
      },
      [](drive::registry::IntakeReport) {}};

  std::uint32_t run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The page's frames pushed and confirmed by the leg, its compaction
    // left to the timed pass.
    Round r;
    const db::PageId page = page_no(100'000 + run);
    if (!open_round(r, data.path() / fmt::format("data{}", run++), bound, key, shared, *account,
                    unlocked, write_lock) ||
        !store_own_frames(*r.store, key, bound.vault, {page}, *ops)) {
      state.SkipWithError("store not ready");
      return;
    }
    drive::state::PageMap pages;
    const drive::exchange::PageContext context{bound.vault, kOwn, key};
    {
      // The guard is declared before the round that works on the client behind it, so the lock is
      // still held when the round is destroyed.
      auto guard = shared.lock();
      relay_client::RoundRelay round(*guard, r.budget, bound.write, bound.root);
      auto loaded = drive::exchange::load_resident_page(pages, *r.store, kLocal, context, page);
      if (!loaded) {
        state.SkipWithError(loaded.error().message().c_str());
        return;
      }
      std::vector<relay_client::PageRequest> requests(1);
      requests[0].page = page;
      // The request starts with the page's whole outbound list; split_into_slices then divides it
      // into the parts that are sent one after another.
      requests[0].upload = (*loaded)->outbound;
      auto slices =
          drive::exchange::chunking::split_into_slices(*r.store, kLocal, std::move(requests));
      // The sending happens in the condition, so the body is empty. The loop stops when next() has
      // no slice left or a send returns an error, and it is not entered when the split failed.
      while (slices && [&] {
        auto slice = slices->next();
        if (!slice) return false;
        auto sent = drive::exchange::push::send_push(round, bound.vault, kLocal, std::move(*slice),
                                                     0, intake);
        return sent.has_value();
      }()) {
      }
      (*loaded)->through = kFrames;
      (*loaded)->outbound.clear();
      // The two assignments above record by hand what this preparation did outside the leg:
      // everything through sequence number 10,000, the last frame, is sent, and nothing is
      // outbound.
      std::uint64_t armed = 0;
      state.ResumeTiming();
      auto compacted = drive::exchange::compaction::run_compaction(
          round, *r.store, kLocal, pages, bound.vault, kOwn, key, armed, intake);
      state.PauseTiming();
      // The stored cut floor is the evidence that a checkpoint was made. A pass that returns no
      // error but leaves no floor is reported as "no checkpoint stored".
      auto stored = r.store->gc_cut_floor(kLocal, page);
      if (!compacted || !stored || !*stored) {
        state.SkipWithError(compacted ? "no checkpoint stored"
                                      : compacted.error().message().c_str());
        return;
      }
    }
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(kFrames);
}
BENCHMARK(push_leg_compact_page_of_10000_frames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
