#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"

// The store reads a sweep makes for every page the relay lists, over a
// vault of 10,000 pages (each with a baseline, one in a hundred with a
// collection checkpoint) in 40 answers of 250 pages, each answer's pages
// under one read batch: whether the relay's compaction floor asks for a
// republish (the checkpoint, then the republish row where there is one),
// and whether a baseline is stored. /0 asks each page of the store one
// statement at a time; /1 reads each stretch of an answer's pages ahead.
// A row written between two sweeps drops what was read ahead, as a round
// that changed something would. The control, /2, asks each page only
// whether a republish is owed, one statement at a time, in the same
// batches.
namespace {

namespace db = nolvi::features::sync::db;
using nolvi::sync_protocol::VersionVector;

constexpr long kPages = 10000;
constexpr std::size_t kAnswer = 250;

struct Sweep {
  nolvi::bench::SyncRoot root{"sweep"};
  std::optional<db::SyncDb> sync;
  std::vector<std::vector<db::PageId>> answers;
  VersionVector floor;

  bool open() {
    if (!nolvi::bench::fill_sync_store(root.path, kPages, 0)) return false;
    sync.emplace(root.path, nolvi::kernel::exhaustion::ExhaustionState{}, false);
    auto ids = sync->with_conn(
        "v1", [](nolvi::sqlstore::Connection& conn) -> nolvi::Result<std::vector<db::PageId>> {
          std::vector<db::PageId> out;
          auto st = conn.prepare("SELECT page_id FROM page_registry ORDER BY page_id");
          if (!st) return std::unexpected(db::connection::store_error(st.error()));
          while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(db::connection::store_error(row.error()));
            if (!*row) return out;
            auto blob = st->column_blob(0).value_or(db::Bytes());
            auto id = db::connection::page_id_from_blob(blob);
            if (!id) return std::unexpected(id.error());
            out.push_back(*id);
          }
        });
    if (!ids) return false;
    VersionVector cut;
    cut.counts[3] = 130;
    floor.counts[3] = 128;
    for (std::size_t i = 0; i < ids->size(); i += 100) {
      if (!sync->store_gc("v1", (*ids)[i], cut, floor, db::Bytes{1})) return false;
    }
    for (std::size_t i = 0; i < ids->size(); i += kAnswer)
      answers.emplace_back(
          ids->begin() + static_cast<std::ptrdiff_t>(i),
          ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), i + kAnswer)));
    return true;
  }

  // A fact row written, untimed, as by a round that changed something.
  bool between_sweeps(benchmark::State& state, std::uint64_t round) {
    db::PageId page{};
    page[0] = 0xff;
    VersionVector cut;
    cut.counts[5] = 64 * (round + 1);
    state.PauseTiming();
    const bool touched = sync->store_gc("v1", page, cut, {}, db::Bytes{}).has_value();
    state.ResumeTiming();
    if (!touched) state.SkipWithError("touch failed");
    return touched;
  }
};

// The questions one page is asked; false when one failed. The control
// (/2) asks only whether a republish is owed.
bool ask(Sweep& sweep, long mode, std::span<const db::PageId> answer, std::size_t at,
         std::size_t& with_baseline) {
  if (mode == 2) {
    ++with_baseline;
    return sweep.sync->republish_owed("v1", answer[at]).has_value();
  }
  if (mode == 1) sweep.sync->read_ahead_pages("v1", answer, at);
  auto noted = sweep.sync->note_compaction_republish("v1", answer[at], sweep.floor, {});
  auto stored = mode == 1 ? sweep.sync->has_baseline_ahead("v1", answer[at])
                          : sweep.sync->has_baseline("v1", answer[at]);
  if (!noted || !stored) return false;
  with_baseline += *stored ? 1 : 0;
  return true;
}

void sweep_reads(benchmark::State& state) {
  const long mode = state.range(0);
  Sweep sweep;
  if (!sweep.open()) {
    state.SkipWithError("fill failed");
    return;
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    if (!sweep.between_sweeps(state, round++)) break;
    std::size_t with_baseline = 0;
    for (const auto& answer : sweep.answers) {
      auto batch = sweep.sync->batch_reads("v1");
      for (std::size_t at = 0; at < answer.size(); ++at) {
        if (!ask(sweep, mode, answer, at, with_baseline)) {
          state.SkipWithError("read failed");
          return;
        }
      }
    }
    if (with_baseline != static_cast<std::size_t>(kPages)) {
      state.SkipWithError("a baseline was missed");
      return;
    }
  }
  state.counters["pages"] = static_cast<double>(kPages);
}
BENCHMARK(sweep_reads)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
