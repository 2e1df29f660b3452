#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bench/client/sync_fill.hpp"
#include "client/features/sync/db/sync_db.hpp"

// One poll's commit: 2,048 frames of 200 bytes over 256 pages (8 each),
// with their frontiers, a report per page and the cursor, in one
// transaction, on the disk's temporary folder and on tmpfs (/dev/shm); each
// iteration lands new coordinates. The baseline is an empty batch (the
// cursor alone). And the report rows of a store of 10,000 pages with
// 500,000 frames, against the same read of an empty store; and the
// round's two asks of them, read twice or shared.
namespace {

namespace db = nolvi::features::sync::db;
using nolvi::sync_protocol::VersionVector;

db::IngestBatch poll_batch(long pages, long frames_per_page, std::uint64_t round) {
  db::IngestBatch batch;
  batch.through = static_cast<std::int64_t>(round);
  for (long p = 0; p < pages; ++p) {
    db::ReceivedPage page;
    page.page.fill(0);
    page.page[0] = static_cast<std::uint8_t>(p);
    page.page[1] = static_cast<std::uint8_t>(p >> 8);
    page.page[15] = 1;
    for (long f = 0; f < frames_per_page; ++f) {
      const std::uint64_t seq = round * frames_per_page + f + 1;
      page.frames.push_back({7, seq, db::Bytes(200, static_cast<std::uint8_t>(f))});
      page.frontier.counts[7] = seq;
    }
    page.frontier.counts[9] = round;
    batch.acked.push_back({page.page, page.frontier});
    batch.received.push_back(std::move(page));
  }
  return batch;
}

void commit(benchmark::State& state, const std::filesystem::path& parent, long pages,
            long frames_per_page) {
  const std::filesystem::path root = nolvi::bench::make_sync_root("poll", parent);
  db::SyncDb sync(root, {}, false);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const db::IngestBatch batch = poll_batch(pages, frames_per_page, round++);
    state.ResumeTiming();
    auto r = sync.commit_ingest("v1", batch);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["frames"] = static_cast<double>(pages * frames_per_page);
  std::filesystem::remove_all(root);
}

const std::filesystem::path kShm = "/dev/shm";

void BM_SyncCommitIngestDisk(benchmark::State& state) {
  commit(state, std::filesystem::temp_directory_path(), 256, 8);
}
void BM_SyncCommitIngestTmpfs(benchmark::State& state) { commit(state, kShm, 256, 8); }
void BM_SyncCommitIngestEmptyDisk(benchmark::State& state) {
  commit(state, std::filesystem::temp_directory_path(), 0, 0);
}
void BM_SyncCommitIngestEmptyTmpfs(benchmark::State& state) { commit(state, kShm, 0, 0); }

BENCHMARK(BM_SyncCommitIngestDisk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SyncCommitIngestTmpfs)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SyncCommitIngestEmptyDisk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SyncCommitIngestEmptyTmpfs)->Unit(benchmark::kMillisecond)->MinTime(2);

void report(benchmark::State& state, long pages, long frames_per_page) {
  const std::filesystem::path root = nolvi::bench::make_sync_root("report");
  if (!nolvi::bench::fill_sync_store(root, pages, frames_per_page)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::SyncDb sync(root, {}, false);
  // The filler's frontiers are random bytes: each page's becomes
  // {0: 50, 1: 50, 2: 50}.
  auto valid =
      sync.with_conn_write("v1", [](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        if (auto r = c.exec("UPDATE sync_frontier SET vv = x'03003201320232'"); !r) {
          return std::unexpected(db::connection::store_error(r.error()));
        }
        return {};
      });
  if (!valid) {
    state.SkipWithError("the frontiers could not be set");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    // Actor 1 owns a third of the frames.
    auto r = sync.report_rows("v1", 1);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["pages"] = static_cast<double>(rows);
  std::filesystem::remove_all(root);
}

// A round asks for the report rows twice (the poll, then the heartbeat),
// with only a cursor moved in between: read twice (/0, as each asker read
// them alone), or shared (/1). Each iteration first touches a frontier
// row, so the first ask of every iteration reads the store.
void BM_SyncReportRowsAskedTwice(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  const std::filesystem::path root = nolvi::bench::make_sync_root("report-twice");
  if (!nolvi::bench::fill_sync_store(root, 10'000, 50)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::SyncDb sync(root, {}, false);
  auto write = [&](std::string_view sql) {
    return sync.with_conn_write("v1", [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
      if (auto r = c.exec(sql); !r) return std::unexpected(db::connection::store_error(r.error()));
      return {};
    });
  };
  if (!write("UPDATE sync_frontier SET vv = x'03003201320232'")) {
    state.SkipWithError("the frontiers could not be set");
    return;
  }
  // The number of rows, or none when the read failed.
  auto ask = [&]() -> std::optional<std::size_t> {
    if (shared) {
      auto r = sync.shared_report_rows("v1", 1);
      return r ? std::optional((*r)->size()) : std::nullopt;
    }
    auto r = sync.report_rows("v1", 1);
    return r ? std::optional(r->size()) : std::nullopt;
  };
  std::int64_t through = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto touched = write("UPDATE sync_frontier SET vv = vv WHERE rowid = 1");
    state.ResumeTiming();
    auto first = touched ? ask() : std::nullopt;
    auto moved = first ? sync.advance_cursor("v1", ++through) : nolvi::Result<void>();
    auto second = first && moved ? ask() : std::nullopt;
    if (!second) {
      state.SkipWithError("the store could not be touched or read");
      break;
    }
    rows = *second;
  }
  state.counters["pages"] = static_cast<double>(rows);
  std::filesystem::remove_all(root);
}

// An idle poll's read of the acknowledged reports, 10,000 pages each with
// one, in rounds that change nothing: read each time (/0, acked_reports),
// or kept across them while no row changed (/1, shared_acked_reports).
void BM_SyncAckedReportsIdlePolls(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  const std::filesystem::path root = nolvi::bench::make_sync_root("acked-idle");
  if (!nolvi::bench::fill_sync_store(root, 10'000, 50)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::SyncDb sync(root, {}, false);
  auto acked =
      sync.with_conn_write("v1", [](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
        if (auto r = c.exec("UPDATE sync_frontier SET vv = x'03003201320232'"); !r)
          return std::unexpected(db::connection::store_error(r.error()));
        if (auto r = c.exec("INSERT INTO sync_reports (page, last_acked) SELECT page, vv FROM "
                            "sync_frontier");
            !r)
          return std::unexpected(db::connection::store_error(r.error()));
        return {};
      });
  if (!acked) {
    state.SkipWithError("the reports could not be stored");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    std::optional<std::size_t> read;
    if (shared) {
      auto r = sync.shared_acked_reports("v1", 1);
      if (r) read = (*r)->size();
    } else {
      auto r = sync.acked_reports("v1", 1);
      if (r) read = r->size();
    }
    if (!read) {
      state.SkipWithError("the reports could not be read");
      break;
    }
    rows = *read;
  }
  state.counters["pages"] = static_cast<double>(rows);
  std::filesystem::remove_all(root);
}

void BM_SyncReportRowsTenThousandPages(benchmark::State& state) { report(state, 10'000, 50); }
void BM_SyncReportRowsEmptyStore(benchmark::State& state) { report(state, 0, 0); }

BENCHMARK(BM_SyncReportRowsTenThousandPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncReportRowsEmptyStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncReportRowsAskedTwice)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncAckedReportsIdlePolls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
