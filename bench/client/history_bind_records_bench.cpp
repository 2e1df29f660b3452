#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "history_store.hpp"

// The history leg of a vault's first upload, without the relay: 10,000
// pages each take a binding and the "bind" record that shares it, written
// as the identity pass writes them (2,048 bindings a transaction), and the
// relay's "stored" verdicts for those records are then marked as publish
// marks them (a load of 512 records a transaction).
//
// "Bindings" times `record_bindings`, "Marks" times `mark_stored`.
// "InsertOnly" writes the same bind records straight through the record
// insert alone, in the same five transactions: the code the other two
// changed is not on its path, so it is the control of the machine's drift.
//
// Figures: processor time (the store's flushes are waits, and the machine
// is shared); compare each case against the same case of another build,
// run alternately.
namespace {

namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;
namespace capture = nolvi::features::history::capture;

constexpr long kPages = 10'000;
constexpr std::size_t kTogether = 2'048;
constexpr hl::Id16 kGeneration = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

struct Stores : hb::LaneStores, hb::UnreachedRelay {
  Stores() : LaneStores("bind-records") {
    nolvi::kernel::account::StoredVaultRoot root_row;
    root_row.root = hb::kPlane;
    root_row.generation = kGeneration;
    account.root = root_row;
  }

  hl::HistoryLaneContext context() {
    return {relay, history,     account,    sync_db,    sync_state, "v1", &history_key,
            clock, kGeneration, hb::kPlane, hb::kActor, false,      {}};
  }

  // Runs `body` in one history transaction; whether it committed.
  template <class Body>
  bool write(Body body) {
    auto done = hl::in_transaction<bool>(
        history, "v1",
        [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<std::pair<bool, bool>> {
          if (!body(conn)) return std::unexpected(nolvi::CommandError::sync("bench write failed"));
          return std::pair(true, true);
        });
    return done && *done;
  }

  // (sync page, history page) for every page, in path order.
  std::vector<std::pair<hl::Id16, hl::Id16>> pairs() {
    std::vector<std::pair<hl::Id16, hl::Id16>> out;
    write([&](nolvi::sqlstore::Connection& conn) {
      auto st = conn.prepare("SELECT id FROM history_pages ORDER BY path");
      if (!st) return false;
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        hl::Id16 page{};
        const auto bytes = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
        if (bytes.size() != page.size()) return false;
        std::copy(bytes.begin(), bytes.end(), page.begin());
        hl::Id16 page_id = page;
        page_id[0] ^= 0x5a;
        out.emplace_back(page_id, page);
      }
      return true;
    });
    return out;
  }

  // The store's pages, each with a sync page id of its own.
  bool ready() {
    if (!hb::fill(root, {.records = kPages, .pages = kPages, .contents = kPages})) return false;
    pages = pairs();
    return pages.size() == static_cast<std::size_t>(kPages);
  }

  // Records every page's binding as the identity pass does, `kTogether` a
  // transaction: how many were recorded.
  std::size_t record_all() {
    std::size_t recorded = 0;
    for (std::size_t at = 0; at < pages.size(); at += kTogether) {
      const std::span<const std::pair<hl::Id16, hl::Id16>> chunk(
          pages.data() + at, std::min(kTogether, pages.size() - at));
      auto done =
          hl::bind::record_bindings(history, &account, "v1", kGeneration, chunk, clock.now_ms());
      if (!done) break;
      for (const bool r : *done) recorded += r ? 1 : 0;
    }
    return recorded;
  }

  std::vector<std::pair<hl::Id16, hl::Id16>> pages;

  // No binding and no bind record, as before the first upload.
  bool unbind() {
    return write([](nolvi::sqlstore::Connection& conn) {
      return conn
          .exec(
              "DELETE FROM history_bindings; DELETE FROM history_records WHERE kind = "
              "'bind'")
          .has_value();
    });
  }
};

// Runs `iteration` (which pauses the timer around its own set-up) over a
// fresh store of the pages, until it fails or the iterations are done.
template <class Iteration>
void run_case(benchmark::State& state, const char* failed, Iteration iteration) {
  Stores stores;
  if (!stores.ready()) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  for (auto _ : state) {
    if (!iteration(stores, state)) {
      state.SkipWithError(failed);
      break;
    }
  }
  state.counters["pages"] = static_cast<double>(stores.pages.size());
}

void BM_HistoryBindRecordsBindings(benchmark::State& state) {
  run_case(state, "the bindings could not be recorded",
           [](Stores& stores, benchmark::State& timer) {
             timer.PauseTiming();
             const bool ready = stores.unbind();
             timer.ResumeTiming();
             return ready && stores.record_all() == stores.pages.size();
           });
}
BENCHMARK(BM_HistoryBindRecordsBindings)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HistoryBindRecordsMarks(benchmark::State& state) {
  run_case(state, "the marks could not be written", [](Stores& stores, benchmark::State& timer) {
    const auto cx = stores.context();
    timer.PauseTiming();
    bool ready = stores.unbind();
    std::vector<nolvi::features::history::db::prune::StoredRecord> stored;
    ready = ready && stores.record_all() == stores.pages.size();
    ready = ready && stores.write([&](nolvi::sqlstore::Connection& conn) {
      auto st =
          conn.prepare("SELECT seq, page FROM history_records WHERE kind = 'bind' ORDER BY seq");
      if (!st) return false;
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        hl::Id16 page{};
        const auto bytes = st->column_blob(1).value_or(std::vector<std::uint8_t>{});
        std::copy_n(bytes.begin(), std::min(bytes.size(), page.size()), page.begin());
        stored.push_back({hb::kActor, st->column_int64(0), page});
      }
      return true;
    });
    timer.ResumeTiming();
    hl::publish::PushSummary summary;
    for (std::size_t at = 0; ready && at < stored.size(); at += hl::publish::kPendingLoad) {
      const auto end = stored.begin() + static_cast<std::ptrdiff_t>(std::min(
                                            stored.size(), at + hl::publish::kPendingLoad));
      summary.unmarked.assign(stored.begin() + static_cast<std::ptrdiff_t>(at), end);
      ready = hl::publish::mark_stored(cx, summary).has_value();
    }
    return ready && stored.size() == stores.pages.size();
  });
}
BENCHMARK(BM_HistoryBindRecordsMarks)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HistoryBindRecordsInsertOnly(benchmark::State& state) {
  run_case(state, "the records could not be written", [](Stores& stores, benchmark::State& timer) {
    timer.PauseTiming();
    bool ready = stores.unbind();
    timer.ResumeTiming();
    std::int64_t seq = 1;
    for (std::size_t at = 0; ready && at < stores.pages.size(); at += kTogether) {
      const std::size_t end = std::min(stores.pages.size(), at + kTogether);
      ready = stores.write([&](nolvi::sqlstore::Connection& conn) {
        for (std::size_t i = at; i < end; ++i) {
          capture::NewRecord record;
          record.plane = hb::kPlane;
          record.actor = hb::kActor;
          record.seq = seq++;
          record.kind = "bind";
          record.page = stores.pages[i].second;
          record.minted_at_ms = 1'750'000'000'000;
          record.own = true;
          record.shared = 0;
          record.nonce.emplace();
          record.generation = kGeneration;
          record.page_id = stores.pages[i].first;
          if (!capture::insert_record(conn, record)) return false;
        }
        return true;
      });
    }
    return ready;
  });
}
BENCHMARK(BM_HistoryBindRecordsInsertOnly)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
