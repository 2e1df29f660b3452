#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "percentiles.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync_fill.hpp"

// The sync status reads every registered path with whether this device
// still owes the relay frames of its page: one query under the lock every
// sync-store call of every vault waits on. The store holds 10,000 paths,
// each with its register (one in 20 a tombstone), and 500,000 frames, 50 a
// page: 30 of this device, 20 of another. A quarter of the pages have this
// device's frames all confirmed, a quarter part, a quarter confirmed with a
// re-ship floor armed below, and a quarter never confirmed. The baseline is
// the plain registry listing with registers over the same store (the same
// join without the frame test). Figures: p50 and p99 of one call,
// wall-clock, for each.
namespace {

namespace db = nolvi::features::sync::db;
namespace wire = nolvi::sync_mappings_wire;
using nolvi::sqlstore::Connection;

constexpr int kPages = 10'000;
constexpr int kOwnFrames = 30;
constexpr int kOtherFrames = 20;
constexpr db::ActorId kOwn = 7;
constexpr db::ActorId kOther = 8;

std::string page_path(int i) {
  return "notes/folder-" + std::to_string(i % 97) + "/page-" + std::to_string(i) + ".md";
}

db::PageId page_of(int i) {
  db::PageId page{};
  for (std::size_t b = 0; b < 4; ++b) page[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
  page[15] = 0x5a;
  return page;
}

bool fill(db::SyncDb& sync) {
  auto filled = sync.with_conn_write("v1", [](Connection& conn) -> nolvi::Result<void> {
    auto tx = nolvi::sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(db::connection::store_error(tx.error()));
    const db::Bytes frame(120, 0xab);
    const db::Bytes advisory{0};
    for (int i = 0; i < kPages; ++i) {
      const db::PageId page = page_of(i);
      const std::string path = page_path(i);
      const db::PageRegister reg{{1000, 0}, kOwn, i % 20 == 0, page, path};
      const auto blob = wire::codec::encode_register(reg);
      using P = db::rows::Param;
      if (auto r = db::rows::run(conn, "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)",
                                 {P(std::string_view(path)), P(page)});
          !r) {
        return r;
      }
      if (auto r =
              db::rows::run(conn, "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)",
                            {P(std::string_view(path)), P(blob)});
          !r) {
        return r;
      }
      for (auto [actor, count] : {std::pair{kOwn, kOwnFrames}, std::pair{kOther, kOtherFrames}}) {
        for (int seq = 1; seq <= count; ++seq) {
          if (auto r = db::frame_log::insert(conn, page, actor, seq, frame); !r) return r;
        }
      }
      const int quarter = i % 4;
      if (quarter == 3) continue;  // never confirmed
      const std::int64_t through = quarter == 1 ? kOwnFrames / 2 : kOwnFrames;
      const P reship = quarter == 2 ? P(std::int64_t{kOwnFrames - 4}) : P(std::monostate{});
      if (auto r = db::rows::run(
              conn,
              "INSERT INTO sync_confirmed (page, actor, through, advisory, "
              "reship_from) VALUES (?1, ?2, ?3, ?4, ?5)",
              {P(page), P(static_cast<std::int64_t>(kOwn)), P(through), P(advisory), reship});
          !r) {
        return r;
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  });
  return filled.has_value();
}

// One store for every run of the process.
struct Store {
  nolvi::bench::SyncRoot root{"unshipped"};
  std::unique_ptr<db::SyncDb> sync;
  bool ok = false;

  Store() {
    if (root.path.empty()) return;
    sync = std::make_unique<db::SyncDb>(root.path, nolvi::kernel::exhaustion::ExhaustionState{},
                                        false);
    ok = fill(*sync);
  }
};

Store& store() {
  static Store s;
  return s;
}

template <class Call>
void timed(benchmark::State& state, Call&& call) {
  Store& s = store();
  if (!s.ok) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto listed = call(*s.sync);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!listed || listed->size() != kPages - kPages / 20) {
      state.SkipWithError("the listing failed or was short");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  nolvi::bench::report_percentiles(state, std::move(millis), "ms");
}

void BM_RegistryWithUnshippedFlags(benchmark::State& state) {
  timed(state, [](db::SyncDb& sync) { return sync.registry_with_unshipped_flags("v1", kOwn); });
}

// The baseline lists tombstones too; it is counted without them.
void BM_RegistryWithRegistersBaseline(benchmark::State& state) {
  timed(state, [](db::SyncDb& sync) {
    auto listed = sync.registry_with_registers("v1");
    if (listed) std::erase_if(*listed, [](const auto& row) { return row.second; });
    return listed;
  });
}

BENCHMARK(BM_RegistryWithRegistersBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();
BENCHMARK(BM_RegistryWithUnshippedFlags)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace
