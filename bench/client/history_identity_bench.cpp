#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <string>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "history_store.hpp"

// The history leg's identity pass over a page registry of 10,000 live
// paths: the first pass, in which every page takes the identity every
// device derives for it (a history page and a binding each, with the
// "bind" record that shares it), and a settled pass, the one every later
// round runs, in which every page is bound already and nothing changes.
// The relay is never reached.
namespace {

namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;
namespace sync = nolvi::features::sync;

constexpr long kPaths = 10'000;
using hb::kActor;
using hb::kPlane;
constexpr hl::Id16 kGeneration = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Registers "notes/page-<k>.md" for every k under a random page id, in
// one transaction.
bool fill_registry(sync::db::SyncDb& db) {
  auto filled =
      db.with_conn_write("v1", [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<bool> {
        if (!conn.exec("BEGIN")) return false;
        auto st = conn.prepare("INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)");
        if (!st) return false;
        for (long k = 0; k < kPaths; ++k) {
          std::array<std::uint8_t, 16> id{};
          randombytes_buf(id.data(), id.size());
          const std::string path = "notes/page-" + std::to_string(k) + ".md";
          if (!st->bind(1, path) || !st->bind_blob(2, id) || !st->run() || !st->reset())
            return false;
        }
        return conn.exec("COMMIT").has_value();
      });
  return filled && *filled;
}

struct Stores : hb::LaneStores, hb::UnreachedRelay {
  Stores() : LaneStores("identity") {
    nolvi::kernel::account::StoredVaultRoot root_row;
    root_row.root = kPlane;
    root_row.generation = kGeneration;
    account.root = root_row;
  }

  hl::HistoryLaneContext context() {
    return {relay, history,     account, sync_db, sync_state, "v1", &history_key,
            clock, kGeneration, kPlane,  kActor,  false,      {}};
  }
  bool ready() { return hb::fill(root, {}) && fill_registry(sync_db); }
};

void BM_HistoryIdentityPassFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto stores = std::make_unique<Stores>();
    if (!stores->ready()) {
      state.SkipWithError("the stores could not be filled");
      break;
    }
    auto cx = stores->context();
    state.ResumeTiming();
    auto done = sync::drive::run::legs_out::bind_registry_pages(cx, false);
    state.PauseTiming();
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    stores.reset();
    state.ResumeTiming();
  }
  state.counters["paths"] = kPaths;
}
BENCHMARK(BM_HistoryIdentityPassFirst)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HistoryIdentityPassSettled(benchmark::State& state) {
  Stores stores;
  if (!stores.ready()) {
    state.SkipWithError("the stores could not be filled");
    return;
  }
  auto cx = stores.context();
  if (auto first = sync::drive::run::legs_out::bind_registry_pages(cx, false); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto done = sync::drive::run::legs_out::bind_registry_pages(cx, false);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  state.counters["paths"] = kPaths;
}
BENCHMARK(BM_HistoryIdentityPassSettled)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
