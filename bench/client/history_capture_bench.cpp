#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "history_store.hpp"
#include "percentiles.hpp"

// Capturing a 20 KiB edit of a note into a store that already holds
// 100,000 records (1,000 pages, 10,000 contents), as a save does with sync
// off: every capture changes the bytes, so each one claims the page,
// checks the latest revision, stores the content and inserts a record in a
// synchronous-FULL transaction. The baseline is the floor under it: one
// transaction on a store of the same size and settings inserting the same
// content and record rows with statements prepared once. Both report the
// median and 99th percentile of single captures.
namespace {

namespace capture = nolvi::features::history::capture;
namespace db = nolvi::features::history::db;
namespace hb = nolvi::history_bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPageBytes = 20 * 1024;
constexpr long kRecords = 100'000;

// The note's text with a distinct head, so no capture finds its bytes unchanged.
void stamp(std::vector<std::uint8_t>& page, std::int64_t n) {
  char head[32];
  const int len = std::snprintf(head, sizeof head, "edit %lld\n", static_cast<long long>(n));
  std::copy(head, head + len, page.begin());
}

void report(benchmark::State& state, std::vector<double> ms) {
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Capture20KiBIntoHundredThousandRecords(benchmark::State& state) {
  const auto root = hb::make_root("capture");
  if (!hb::fill(root, {.records = kRecords})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::HistoryDb history(root, {});
  std::vector<std::uint8_t> page(kPageBytes, 'a');
  std::int64_t n = 0;
  // The first capture opens the store (its quick check is another benchmark's).
  stamp(page, n++);
  capture::capture_with_stores(history, nullptr, nullptr, "v1", "page-0.md",
                               capture::RevisionKind::Save, capture::Provenance::observed(), {},
                               page);
  std::vector<double> ms;
  for (auto _ : state) {
    stamp(page, n++);
    const auto start = Clock::now();
    capture::capture_with_stores(history, nullptr, nullptr, "v1", "page-0.md",
                                 capture::RevisionKind::Save, capture::Provenance::observed(), {},
                                 page);
    ms.push_back(elapsed_ms(start));
    state.SetIterationTime(ms.back() / 1000);
  }
  // Every capture must have recorded its bytes.
  if (history.retention_gate("v1").pending_bytes != static_cast<std::uint64_t>(n) * kPageBytes) {
    state.SkipWithError("a capture recorded nothing");
  }
  report(state, std::move(ms));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Capture20KiBIntoHundredThousandRecords)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);

void BM_Capture20KiBFloorOneTransaction(benchmark::State& state) {
  const auto root = hb::make_root("floor");
  if (!hb::fill(root, {.records = kRecords})) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::HistoryDb history(root, {});
  auto slot = history.slot("v1");
  auto conn = db::open_history_connection(history, **slot);
  if (!conn) {
    state.SkipWithError("the store did not open");
    return;
  }
  auto page_id = conn->prepare("SELECT id FROM history_pages WHERE path = 'page-0.md'");
  auto content =
      conn->prepare("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
  auto record = conn->prepare(
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) VALUES (zeroblob(16), "
      "zeroblob(8), ?1, 'revision', ?2, ?3, 1, 2, 'page-0.md', 'save', x'00', 'observed', ?4, "
      "'present')");
  if (!page_id || !content || !record || !page_id->step().value_or(false)) {
    state.SkipWithError("the statements did not prepare");
    return;
  }
  const std::vector<std::uint8_t> page_key =
      page_id->column_blob(0).value_or(std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> page(kPageBytes, 'a');
  std::int64_t n = 0;
  std::vector<double> ms;
  bool ok = true;
  for (auto _ : state) {
    stamp(page, ++n);
    const auto hash = capture::content_address(page);
    const auto start = Clock::now();
    ok = conn->exec("BEGIN").has_value() && content->reset().has_value() &&
         content->bind_blob(1, hash).has_value() && content->bind_blob(2, page).has_value() &&
         content->run().has_value() && record->reset().has_value() &&
         record->bind(1, n).has_value() && record->bind_blob(2, page_key).has_value() &&
         record->bind(3, capture::now_ms()).has_value() && record->bind_blob(4, hash).has_value() &&
         record->run().has_value() && conn->exec("COMMIT").has_value();
    ms.push_back(elapsed_ms(start));
    state.SetIterationTime(ms.back() / 1000);
    if (!ok) {
      state.SkipWithError("an insert failed");
      break;
    }
  }
  if (ok) report(state, std::move(ms));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Capture20KiBFloorOneTransaction)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);

// A batch of 1,000 pages new to history captured together, as a sync
// projection or a vault's first index records the pages it wrote: one
// transaction, and for each page its claim, its latest revision, its
// content, its record and its mark. Reported per page.
void BM_CaptureThousandNewPagesInOneBatch(benchmark::State& state) {
  constexpr int kBatch = 1'000;
  const auto root = hb::make_root("batch");
  db::HistoryDb history(root, {});
  std::vector<std::vector<std::uint8_t>> bytes(kBatch, std::vector<std::uint8_t>(5 * 1024, 'b'));
  std::int64_t n = 0;
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<capture::PageCapture> pages;
    for (int i = 0; i < kBatch; ++i) {
      stamp(bytes[i], n);
      pages.push_back({"folder/page-" + std::to_string(n++) + ".md",
                       capture::RevisionKind::Save,
                       capture::Provenance::observed(),
                       {},
                       bytes[i]});
    }
    const auto start = Clock::now();
    capture::capture_pages_with_stores(history, nullptr, nullptr, "v1", pages);
    const double ms = elapsed_ms(start);
    us.push_back(ms * 1000 / kBatch);
    state.SetIterationTime(ms / 1000);
  }
  if (history.retention_gate("v1").pending_bytes != static_cast<std::uint64_t>(n) * 5 * 1024) {
    state.SkipWithError("a capture recorded nothing");
  }
  nolvi::bench::report_percentiles(state, std::move(us), "us_per_page");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CaptureThousandNewPagesInOneBatch)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
