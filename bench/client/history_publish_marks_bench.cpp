#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "history_store.hpp"

// The history leg marking the records the relay stored as shared, after
// a push of 1,000 changed pages of about 5 KB: 41 pushes of about 24
// records, in two loads of pending records (512 and 488). The store sits
// on disk, so each commit is history.db's flushes of its journal, the
// file and the folder.
//
// "OnePerLoad" is the leg's form: each load's marks in one commit.
// "OnePerPush" restates the former form, each push's marks committed on
// their own; "OnePerPushAgain" is the same again, the control of the
// machine's drift. The relay is never reached: only the marks are timed.
//
// Figures: wall time (the flushes are waits, not processor) of marking
// the 1,000 records. Run with --benchmark_enable_random_interleaving and
// repetitions, so the forms alternate.
namespace {

namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;

constexpr long kRecords = 1'000;
constexpr long kPushRecords = 24;
constexpr hl::Id16 kGeneration = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

struct Stores : hb::LaneStores, hb::UnreachedRelay {
  Stores() : LaneStores("marks") {}

  hl::HistoryLaneContext context() {
    return {relay, history,     account,    sync_db,    sync_state, "v1", &history_key,
            clock, kGeneration, hb::kPlane, hb::kActor, false,      {}};
  }

  // Every record pending again: this device's, on the lane's plane, with
  // a seal nonce.
  bool make_pending() {
    auto done = hl::in_transaction<bool>(
        history, "v1",
        [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<std::pair<bool, bool>> {
          auto st = conn.prepare(
              "UPDATE history_records SET plane = ?1, actor = x'0000000000000007', shared = 0, "
              "nonce = randomblob(24)");
          if (!st || !st->bind_blob(1, hb::kPlane) || !st->run())
            return std::unexpected(nolvi::CommandError::sync("the records could not be reset"));
          return std::pair(true, true);
        });
    return done && *done;
  }
};

using Stored = nolvi::features::history::db::prune::StoredRecord;

std::vector<Stored> all_keys() {
  std::vector<Stored> keys;
  for (long seq = 1; seq <= kRecords; ++seq) keys.push_back({hb::kActor, seq, {}});
  return keys;
}

// Marks `keys` in commits of `group` keys each.
bool mark_in_groups(const hl::HistoryLaneContext& cx, const std::vector<Stored>& keys,
                    std::size_t group) {
  hl::publish::PushSummary summary;
  for (std::size_t at = 0; at < keys.size(); at += group) {
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + group));
    summary.unmarked.assign(keys.begin() + static_cast<std::ptrdiff_t>(at), end);
    if (!hl::publish::mark_stored(cx, summary)) return false;
  }
  return true;
}

void run_marks(benchmark::State& state, std::size_t group) {
  Stores stores;
  if (!hb::fill(stores.root, {.records = kRecords, .pages = kRecords, .contents = kRecords})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto cx = stores.context();
  const auto keys = all_keys();
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = stores.make_pending();
    state.ResumeTiming();
    if (!ready || !mark_in_groups(cx, keys, group)) {
      state.SkipWithError("the marks could not be written");
      break;
    }
  }
  state.counters["commits"] = static_cast<double>((keys.size() + group - 1) / group);
}

void BM_HistoryPublishMarksOnePerLoad(benchmark::State& state) {
  run_marks(state, hl::publish::kPendingLoad);
}
void BM_HistoryPublishMarksOnePerPush(benchmark::State& state) { run_marks(state, kPushRecords); }
void BM_HistoryPublishMarksOnePerPushAgain(benchmark::State& state) {
  run_marks(state, kPushRecords);
}
BENCHMARK(BM_HistoryPublishMarksOnePerLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryPublishMarksOnePerPush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryPublishMarksOnePerPushAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
