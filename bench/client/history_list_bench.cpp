#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/list.hpp"
#include "history_store.hpp"
#include "percentiles.hpp"

// One page of the version listing of a page holding 100,000 revisions a
// minute apart, its kind turning every five records (so groups hold five
// rows and a page of 200 rows ends on a group's edge): the first page, and
// a deep one whose cursor sits 10,000 records above the oldest. The store
// is open and warm; each sample is one whole listing call.
namespace {

namespace db = nolvi::features::history::db;
namespace list = nolvi::features::history::list;
namespace hb = nolvi::history_bench;

constexpr long kRecords = 100'000;
constexpr long kStep = 60'000;
constexpr std::int64_t kBase = 1'700'000'000'000;
constexpr std::int64_t kNow = kBase + kRecords * kStep;
constexpr hb::StoreShape kShape{.records = kRecords,
                                .pages = 1,
                                .contents = 1'000,
                                .content_bytes = 256,
                                .minted_step_ms = kStep,
                                .kind_run = 5};

nolvi::Result<bool> any_vault(std::string_view) { return true; }

void run(benchmark::State& state, bool deep) {
  const auto root = hb::make_root("list");
  if (!hb::fill(root, kShape)) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::HistoryDb history(root, {});
  const list::Sources sources{history, any_vault};
  std::optional<std::string> cursor;
  if (deep) {
    auto page = history.page_id_at_path("v1", "page-0.md");
    if (!page || !*page) {
      state.SkipWithError("no page");
      return;
    }
    // Record i has seq i + 1 and stamp kBase + i * kStep.
    constexpr long kAt = 10'000;
    cursor = fmt::format("{}:{}@{}",
                         nolvi::features::history::commands::format_revision_id(**page, 1, kAt + 1),
                         kBase + kAt * kStep, kNow);
  }
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto listed = list::history_list_body(sources, "v1", "page-0.md", cursor, std::nullopt, kNow);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!listed) {
      state.SkipWithError("the listing failed");
      break;
    }
    rows = listed->rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
  std::filesystem::remove_all(root);
}

void BM_HistoryListFirstPage100kRevisions(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HistoryListFirstPage100kRevisions)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_HistoryListDeepPage100kRevisions(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_HistoryListDeepPage100kRevisions)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
