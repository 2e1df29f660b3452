#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "percentiles.hpp"
#include "sync-mappings-wire/registers.hpp"

// Minting a fresh identity is one write transaction under the lock every
// sync-store call of every vault waits on: the stored register's read, two
// clock ticks, the displaced page's journaled tombstone, the new register
// and registry row, and the commit's sync. The store holds 10,000 pages,
// each with its registry row and register; every mint displaces one of them,
// and the framing stands in for the round's replica by journaling every
// tombstone (sealing is not measured here). The store sits on disk (/tmp)
// or on tmpfs (/dev/shm), which shows what the commit's sync costs. Figures:
// p50 and p99 of one mint, wall-clock.
namespace {

namespace db = nolvi::features::sync::db;
namespace wire = nolvi::sync_mappings_wire;
using nolvi::sqlstore::Connection;

constexpr int kPages = 10'000;

std::string page_path(int i) { return "notes/page-" + std::to_string(i) + ".md"; }

struct JournalEverything final : db::MintFraming {
  std::uint64_t next_seq = 1;
  std::optional<db::JournalFrame> frame(const db::PageRegister& tombstone) override {
    return db::JournalFrame{wire::codec::encode_register(tombstone), tombstone.actor, next_seq};
  }
  std::uint64_t apply() override { return next_seq++; }
};

bool fill(db::SyncDb& sync) {
  auto filled = sync.with_conn_write("v1", [](Connection& conn) -> nolvi::Result<void> {
    auto fail = [](const nolvi::sqlstore::StoreError& e) {
      return std::unexpected(db::connection::store_error(e));
    };
    auto tx = nolvi::sqlstore::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    for (int i = 0; i < kPages; ++i) {
      db::PageId page{};
      for (std::size_t b = 0; b < 4; ++b) page[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
      const db::PageRegister reg{{1000, 0}, 9, false, page, page_path(i)};
      const auto blob = wire::codec::encode_register(reg);
      for (std::string_view sql : {"INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)",
                                   "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)"}) {
        auto st = conn.prepare_cached(sql);
        if (!st) return fail(st.error());
        const bool registers = sql.find("registers") != std::string_view::npos;
        for (auto r : {(*st)->bind(1, std::string_view(reg.path)),
                       registers ? (*st)->bind_blob(2, blob) : (*st)->bind_blob(2, page)}) {
          if (!r) return fail(r.error());
        }
        if (auto r = (*st)->run(); !r) return fail(r.error());
      }
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  });
  return filled.has_value();
}

void mint(benchmark::State& state, const std::filesystem::path& parent) {
  std::string pattern = (parent / "nolvi-bench-mint-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root(pattern);
  {
    db::SyncDb sync(root, {}, false);
    if (!fill(sync)) {
      state.SkipWithError("the store could not be filled");
      std::filesystem::remove_all(root);
      return;
    }
    JournalEverything framing;
    std::vector<double> micros;
    int round = 0;
    for (auto _ : state) {
      const std::string path = page_path(round++ % kPages);
      const auto start = std::chrono::steady_clock::now();
      auto minted = sync.mint_page_identity("v1", framing, path, 4);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!minted || minted->journaled.size() != 1) {
        state.SkipWithError("a mint failed or journaled nothing");
        break;
      }
    }
    nolvi::bench::report_percentiles(state, std::move(micros), "us");
  }
  std::filesystem::remove_all(root);
}

void BM_MintPageIdentityOnDisk(benchmark::State& state) {
  mint(state, std::filesystem::temp_directory_path());
}
void BM_MintPageIdentityOnTmpfs(benchmark::State& state) { mint(state, "/dev/shm"); }

BENCHMARK(BM_MintPageIdentityOnDisk)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000)
    ->UseRealTime();
BENCHMARK(BM_MintPageIdentityOnTmpfs)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000)
    ->UseRealTime();

}  // namespace
