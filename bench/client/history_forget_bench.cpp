#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/reads.hpp"
#include "history_store.hpp"

// The deleted pages of a vault and forgetting one of them. Listing: a
// store of 100,000 revisions on 10,000 pages, every one of them deleted,
// listed whole. Forgetting: a store of 1,000,000 revisions on 10,000
// pages with one page deleted, forgotten with sync off (so the forget
// also reads every record summary to thin what it covers); every
// iteration starts from a fresh copy of the seeded store, already open.
namespace {

namespace commands = nolvi::features::history::commands;
namespace db = nolvi::features::history::db;
namespace hb = nolvi::history_bench;

const nolvi::kernel::cache_db::ConfiguredVaultLookup kAnyVault = [](std::string_view) {
  return nolvi::Result<bool>(true);
};

// Retires the pages `where` selects, each from its own path.
bool retire(const std::filesystem::path& root, std::string_view where) {
  auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                nolvi::sqlstore::OpenMode::Existing);
  return conn && conn->exec(
                         "UPDATE history_pages SET retired_path = path, retired_at_ms = "
                         "1700000000000 + rowid, path = NULL WHERE " +
                         std::string(where))
                     .has_value();
}

// The id of the deleted page, read beside the store; empty when there is
// none.
std::string deleted_page_id(const std::filesystem::path& root) {
  auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                nolvi::sqlstore::OpenMode::Existing);
  if (!conn) return {};
  auto id =
      conn->query_text("SELECT lower(hex(id)) FROM history_pages WHERE retired_path = 'page-0.md'");
  return id && *id ? **id : std::string();
}

void BM_HistoryDeletedTenThousandPages(benchmark::State& state) {
  const auto root = hb::make_root("deleted");
  if (!hb::fill(root, {.records = 100'000, .pages = 10'000}) || !retire(root, "1")) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  db::HistoryDb history(root, {});
  for (auto _ : state) {
    auto rows = commands::history_deleted(history, "v1", kAnyVault);
    if (!rows || rows->size() != 10'000) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HistoryDeletedTenThousandPages)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HistoryForgetInAMillionRecords(benchmark::State& state) {
  const auto seeded = hb::make_root("forget");
  if (!hb::fill(seeded, {.records = 1'000'000, .pages = 10'000}) ||
      !retire(seeded, "path = 'page-0.md'")) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto root = hb::make_root("forget-run");
  hb::BenchAccountStore account(root / "account.db");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root / "v1");
    std::filesystem::copy(seeded / "v1", root / "v1", std::filesystem::copy_options::recursive);
    auto history =
        std::make_unique<db::HistoryDb>(root, nolvi::kernel::exhaustion::ExhaustionState{});
    auto page = history->page_id_at_path("v1", "page-1.md");  // opens the store
    const bool opened = page.has_value();
    const std::string id = deleted_page_id(root);
    state.ResumeTiming();
    if (!opened || id.empty()) {
      state.SkipWithError("the store could not be opened");
      break;
    }
    auto forgotten = commands::history_forget(*history, &account, "v1", id, kAnyVault);
    if (!forgotten || !*forgotten) {
      state.SkipWithError("the forget failed");
      break;
    }
    state.PauseTiming();
    history.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(seeded);
}
BENCHMARK(BM_HistoryForgetInAMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
