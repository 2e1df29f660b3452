// The catch-up of pending pages and the check of a caught-up page against
// the relay's summary, against a real relay on loopback: draining 1,000
// pages of 100 frames each into an empty store (pages/s), beside its floor
// measured in the same run (the same frame and frontier rows inserted
// into an empty store of the same settings in one transaction), and one descent
// over a page whose single actor holds 100,000 frames and forked at the
// last one (64-leaf block digests/s). The relay's processor time over a
// drain is counted beside it; NOLVI_RELAY_BIN runs another build's relay.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=drain

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;
namespace drain = drive::exchange::drain;
namespace sync_engine = nolvi::sync_engine;
namespace sync_protocol = nolvi::sync_protocol;

// The devices BoundVault signs in: a drains, b wrote the pages.
constexpr db::ActorId kDrainer = 7;
constexpr db::ActorId kWriter = 8;

db::PageId numbered(std::uint8_t tag, std::uint32_t n) {
  db::PageId p = filled(0);
  p[0] = tag;
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

sync_protocol::Key page_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x44);
  return sync_protocol::Key{std::span<const std::uint8_t, 32>(bytes)};
}

// `n` ops of one writer, each needing only the ones before it: a new block
// every 1,000 ops, typed into one character at a time, so no block grows
// long enough to slow the setup down.
std::optional<std::vector<sync_engine::OpRecord>> writer_ops(db::ActorId actor, std::size_t n) {
  using namespace sync_engine;
  auto engine = Engine::create(actor);
  if (!engine) return std::nullopt;
  std::vector<OpRecord> ops;
  ops.reserve(n);
  std::optional<Pos> last;
  std::uint64_t now = 1;
  for (BlockId block = actor * 1'000'000; ops.size() < n; ++block) {
    auto pos = Pos::between(last, std::nullopt, actor);
    if (!pos) return std::nullopt;
    last = *pos;
    auto created = engine->commit_local(now++, CreateBlock{block, Parent::root(), *pos, "p"});
    if (!created) return std::nullopt;
    ops.push_back(*created);
    for (std::uint64_t i = 1; i < 1'000 && ops.size() < n; ++i) {
      auto typed = engine->splice(now++, block, i - 1, 0, "x");
      if (!typed) return std::nullopt;
      ops.insert(ops.end(), typed->begin(), typed->end());
    }
  }
  ops.resize(n);
  return ops;
}

// The ops sealed as one page's frames seq 1...
std::vector<sync_protocol::Envelope> sealed(const sync_protocol::Key& key, const db::VaultId& vault,
                                            const db::PageId& page, db::ActorId actor,
                                            const std::vector<sync_engine::OpRecord>& ops) {
  std::vector<sync_protocol::Envelope> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out.push_back(replica::seal_op_frame(key, vault, page, actor, i + 1, ops[i]));
  }
  return out;
}

// Pushes the pages' frames to the relay in requests of at most 2,000.
bool relay_holds(BoundVault& v, const std::string& token,
                 const std::map<db::PageId, std::vector<sync_protocol::Envelope>>& pages) {
  RelayClient c = v.device(token);
  relay_client::RoundTally tally;
  const relay_client::RelayScope scope{c, tally, v.write, v.root};
  std::vector<relay_client::PageRequest> batch;
  std::size_t frames = 0;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    auto sent = relay_client::post_sync_batch(
        scope, {v.vault, relay_client::batch_mode::Push{std::uint64_t{1} << 40}, batch, {}, {}});
    batch.clear();
    frames = 0;
    return sent && sent->verdict == relay_client::BatchVerdict::Ok;
  };
  for (const auto& [page, all] : pages) {
    for (std::size_t i = 0; i < all.size(); i += 2'000) {
      const std::size_t end = std::min(i + 2'000, all.size());
      if (frames + (end - i) > 2'000 && !flush()) return false;
      relay_client::PageRequest r;
      r.page = page;
      r.upload.assign(all.begin() + static_cast<std::ptrdiff_t>(i),
                      all.begin() + static_cast<std::ptrdiff_t>(end));
      frames += end - i;
      batch.push_back(std::move(r));
    }
  }
  return flush();
}

struct Store {
  nolvi::relay::testing::TempFolder dir;
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb db{dir.path() / "data", exhaustion, false, {}};
};

// The drain's floor: the rows it stores (every frame and each page's
// frontier) inserted into an empty store in one transaction; how long it
// took.
std::optional<std::chrono::steady_clock::duration> floor_insert(
    const std::map<db::PageId, std::vector<sync_protocol::Envelope>>& written) {
  Store store;
  const auto from = std::chrono::steady_clock::now();
  auto stored =
      store.db.with_conn_write("v1", [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        auto tx = nolvi::sqlstore::Transaction::begin(c);
        if (!tx) return std::unexpected(db::connection::store_error(tx.error()));
        for (const auto& [page, all] : written) {
          db::VersionVector frontier;
          for (const auto& e : all) {
            if (auto ok = db::frame_log::insert(c, page, e.actor, e.seq,
                                                sync_protocol::encode_envelope(e));
                !ok) {
              return ok;
            }
            frontier.record(e.actor, e.seq);
          }
          if (auto ok = db::rows::run(c, db::statements::kUpsertFrontier,
                                      {page, db::codec::encode_version_vector(frontier)});
              !ok) {
            return ok;
          }
        }
        if (auto r = tx->commit(); !r)
          return std::unexpected(db::connection::store_error(r.error()));
        return {};
      });
  if (!stored) return std::nullopt;
  return std::chrono::steady_clock::now() - from;
}

void drain_1000_pages_of_100(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  constexpr std::uint32_t kPages = 1'000;
  const sync_protocol::Key key = page_key();
  const auto ops = writer_ops(kWriter, 100);
  if (!ops) {
    state.SkipWithError("the writer's ops could not be made");
    return;
  }
  std::map<db::PageId, std::vector<sync_protocol::Envelope>> written;
  for (std::uint32_t i = 0; i < kPages; ++i) {
    const db::PageId page = numbered(0xd0, i);
    written[page] = sealed(key, v.vault, page, kWriter, *ops);
  }
  if (!relay_holds(v, v.token_b, written)) {
    state.SkipWithError("the relay did not take the pages");
    return;
  }
  std::vector<db::PageId> pending;
  for (const auto& [page, all] : written) pending.push_back(page);

  RelayClient a = v.device(v.token_a);
  const drive::exchange::PageContext context{v.vault, kDrainer, key};
  const drive::exchange::ResidencyPair pair{std::uint64_t{1} << 40, 0};
  std::uint64_t requests = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration drain_took{}, floor_took{};
  double relay_ms = 0;
  for (auto _ : state) {
    // Every pass drains into an empty store and page map.
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    drive::state::PageMap pages;
    drain::DrainEntries entries;
    for (const auto& page : pending) entries[page];
    relay_client::RoundTally tally;
    relay_client::RoundRelay round(a, tally, v.write, v.root);
    state.ResumeTiming();
    const auto from = Clock::now();
    const double relay_from = processor_ms(v.relay.pid());
    auto drained = drain::drain_pages(round, store->db, "v1", pages, pair, context, v.vault,
                                      pending, std::move(entries), {}, "the repair drain cursor");
    drain_took += Clock::now() - from;
    relay_ms += processor_ms(v.relay.pid()) - relay_from;
    state.PauseTiming();
    if (!drained) {
      state.SkipWithError(("the drain failed: " + drained.error().message()).c_str());
      return;
    }
    if (!drained->failures.empty() || drained->settled.size() != kPages) {
      state.SkipWithError("the drain did not settle every page");
      return;
    }
    requests = tally.relay_calls;
    store.reset();
    auto took = floor_insert(written);
    if (!took) {
      state.SkipWithError("the floor's rows could not be inserted");
      return;
    }
    floor_took += *took;
    state.ResumeTiming();
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPages,
                                                 benchmark::Counter::kIsRate);
  state.counters["drain_ms"] = ms(drain_took);
  state.counters["floor_ms"] = ms(floor_took);
  state.counters["drain/floor"] = ms(drain_took) / ms(floor_took);
  // The relay's own processor time over a drain.
  state.counters["relay_cpu_ms"] = relay_ms / static_cast<double>(state.iterations());
}
BENCHMARK(drain_1000_pages_of_100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void drain_descent_100000_frames(benchmark::State& state) {
  BoundVault v;
  if (!v.ready) {
    state.SkipWithError("the relay did not start or bind the vault");
    return;
  }
  constexpr std::size_t kFrames = 100'000;
  const sync_protocol::Key key = page_key();
  const db::PageId page = numbered(0xe0, 0);
  const auto ops = writer_ops(kDrainer, kFrames);
  if (!ops) {
    state.SkipWithError("the device's ops could not be made");
    return;
  }
  // The relay holds this device's history of the page; the device's own
  // copy was resealed at the last seq (a fresh nonce, so another frame),
  // which leaves the whole window to compare.
  const auto original = sealed(key, v.vault, page, kDrainer, *ops);
  if (!relay_holds(v, v.token_a, {{page, original}})) {
    state.SkipWithError("the relay did not take the page");
    return;
  }
  auto clone = original;
  clone.back() = replica::seal_op_frame(key, v.vault, page, kDrainer, kFrames, ops->back());
  Store store;
  auto stored =
      store.db.with_conn_write("v1", [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        for (const auto& e : clone) {
          if (auto ok =
                  db::frame_log::insert(c, page, e.actor, e.seq, sync_protocol::encode_envelope(e));
              !ok) {
            return ok;
          }
        }
        return {};
      });
  if (!stored) {
    state.SkipWithError("the device's frames could not be stored");
    return;
  }

  // The drain settles the page with the relay's summary and leaves it
  // resident, as the round does before its descent.
  RelayClient a = v.device(v.token_a);
  const drive::exchange::PageContext context{v.vault, kDrainer, key};
  const drive::exchange::ResidencyPair pair{std::uint64_t{1} << 40, 0};
  drive::state::PageMap pages;
  std::map<db::PageId, relay_client::Summary> settled;
  {
    relay_client::RoundTally tally;
    relay_client::RoundRelay round(a, tally, v.write, v.root);
    drain::DrainEntries entries;
    entries[page];
    auto drained = drain::drain_pages(round, store.db, "v1", pages, pair, context, v.vault, {page},
                                      std::move(entries), {}, "the repair drain cursor");
    if (!drained || !drained->failures.empty() || !drained->settled.contains(page)) {
      state.SkipWithError("the page did not settle");
      return;
    }
    settled = std::move(drained->settled);
  }

  std::uint64_t requests = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    relay_client::RoundTally tally;
    relay_client::RoundRelay round(a, tally, v.write, v.root);
    state.ResumeTiming();
    auto descended = drain::descend_divergent_pages(round, store.db, "v1", v.vault, context, pair,
                                                    pages, settled);
    state.PauseTiming();
    if (!descended) {
      state.SkipWithError(("the descent failed: " + descended.error().message()).c_str());
      return;
    }
    requests = tally.relay_calls;
    failed = descended->size();
    state.ResumeTiming();
  }
  // One digest per 64-leaf block of the shared window.
  const double digests = static_cast<double>((kFrames + 63) / 64);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["diverged"] = static_cast<double>(failed);
  state.counters["digests/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * digests, benchmark::Counter::kIsRate);
}
BENCHMARK(drain_descent_100000_frames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
