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
        history, "v1", [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<std::pair<bool, bool>> {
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

  // No binding and no bind record, as before the first upload.
  bool unbind() {
    return write([](nolvi::sqlstore::Connection& conn) {
      return conn.exec("DELETE FROM history_bindings; DELETE FROM history_records WHERE kind = "
                       "'bind'")
          .has_value();
    });
  }
};

void BM_HistoryBindRecordsBindings(benchmark::State& state) {
  Stores stores;
  if (!hb::fill(stores.root, {.records = kPages, .pages = kPages, .contents = kPages})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto pairs = stores.pairs();
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = stores.unbind();
    state.ResumeTiming();
    std::size_t recorded = 0;
    for (std::size_t at = 0; ready && at < pairs.size(); at += kTogether) {
      const std::span<const std::pair<hl::Id16, hl::Id16>> chunk(
          pairs.data() + at, std::min(kTogether, pairs.size() - at));
      auto done = hl::bind::record_bindings(stores.history, &stores.account, "v1", kGeneration,
                                            chunk, 1'750'000'000'000);
      if (!done) break;
      for (const bool r : *done) recorded += r ? 1 : 0;
    }
    if (recorded != pairs.size()) {
      state.SkipWithError("the bindings could not be recorded");
      break;
    }
  }
  state.counters["pages"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_HistoryBindRecordsBindings)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HistoryBindRecordsMarks(benchmark::State& state) {
  Stores stores;
  if (!hb::fill(stores.root, {.records = kPages, .pages = kPages, .contents = kPages})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto pairs = stores.pairs();
  const auto cx = stores.context();
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = stores.unbind();
    std::vector<nolvi::features::history::db::prune::StoredRecord> stored;
    for (std::size_t at = 0; ready && at < pairs.size(); at += kTogether) {
      const std::span<const std::pair<hl::Id16, hl::Id16>> chunk(
          pairs.data() + at, std::min(kTogether, pairs.size() - at));
      ready = hl::bind::record_bindings(stores.history, &stores.account, "v1", kGeneration, chunk,
                                        1'750'000'000'000)
                  .has_value();
    }
    ready = ready && stores.write([&](nolvi::sqlstore::Connection& conn) {
      auto st = conn.prepare("SELECT seq, page FROM history_records WHERE kind = 'bind' ORDER BY seq");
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
    state.ResumeTiming();
    hl::publish::PushSummary summary;
    for (std::size_t at = 0; ready && at < stored.size(); at += hl::publish::kPendingLoad) {
      const auto end = stored.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(stored.size(), at + hl::publish::kPendingLoad));
      summary.unmarked.assign(stored.begin() + static_cast<std::ptrdiff_t>(at), end);
      ready = hl::publish::mark_stored(cx, summary).has_value();
    }
    if (!ready || stored.size() != pairs.size()) {
      state.SkipWithError("the marks could not be written");
      break;
    }
  }
  state.counters["records"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_HistoryBindRecordsMarks)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HistoryBindRecordsInsertOnly(benchmark::State& state) {
  Stores stores;
  if (!hb::fill(stores.root, {.records = kPages, .pages = kPages, .contents = kPages})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto pairs = stores.pairs();
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = stores.unbind();
    state.ResumeTiming();
    std::int64_t seq = 1;
    for (std::size_t at = 0; ready && at < pairs.size(); at += kTogether) {
      const std::size_t end = std::min(pairs.size(), at + kTogether);
      ready = stores.write([&](nolvi::sqlstore::Connection& conn) {
        for (std::size_t i = at; i < end; ++i) {
          capture::NewRecord record;
          record.plane = hb::kPlane;
          record.actor = hb::kActor;
          record.seq = seq++;
          record.kind = "bind";
          record.page = pairs[i].second;
          record.minted_at_ms = 1'750'000'000'000;
          record.own = true;
          record.shared = 0;
          record.nonce.emplace();
          record.generation = kGeneration;
          record.page_id = pairs[i].first;
          if (!capture::insert_record(conn, record)) return false;
        }
        return true;
      });
    }
    if (!ready) {
      state.SkipWithError("the records could not be written");
      break;
    }
  }
  state.counters["records"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_HistoryBindRecordsInsertOnly)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
