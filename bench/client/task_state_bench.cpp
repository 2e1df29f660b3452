#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/client/page_vault.hpp"
#include "bench/client/percentiles.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/kernel/fs/atomic_write.hpp"

// Task state changes on large pages, through the whole pipeline: read the
// page, check its hash, parse it, rewrite one task block, write it under the
// write lock, record a "save" revision, re-index the page.
//
// - `set_task_state` on a 200 KB page of tasks, one task ticked and
//   unticked in turn, against the guarded save of the same bytes (the
//   baseline: the same write, capture and re-index without the task's read,
//   parse and edit). Both report the median and 99th percentile.
// - 3,000 bulk rows on one 100 KB page, each row reading and writing the
//   whole page as the command does, with the bytes `history.db` grew by.
namespace {

namespace files = nolvi::features::files;
namespace tasks = nolvi::features::tasks;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolvi::markdown::TaskState;

using Vault = nolvi::bench::PageVault;

std::uintmax_t history_bytes(const Vault& vault) {
  std::error_code ec;
  const auto size = stdfs::file_size(vault.root / "data" / "v1" / "history.db", ec);
  return ec ? 0 : size;
}

// Task lines up to `size` bytes; the count of tasks in it.
std::string task_page(std::size_t size, std::uint32_t& count) {
  std::string page;
  count = 0;
  while (page.size() + 40 < size) {
    page += "- [ ] task " + std::to_string(count++) + " with a few words\n";
  }
  return page;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr std::size_t k200KB = 200 * 1000;
constexpr std::size_t k100KB = 100 * 1000;

void BM_SetTaskState200KB(benchmark::State& state) {
  Vault vault("tasks");
  std::uint32_t count = 0;
  std::string page = task_page(k200KB, count);
  if (!vault.put(page)) return state.SkipWithError("the page could not be written");
  std::string hash = files::content_hash(page);
  const std::uint32_t seq = count / 2;
  bool done = false;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto from = done ? TaskState::Done : TaskState::Todo;
    const auto to = done ? TaskState::Todo : TaskState::Done;
    const auto start = Clock::now();
    auto reply = tasks::set_task_state(
        vault.writes, tasks::TaskStateRequest{{"v1", "page.md", seq, hash}, from, to, 0},
        tasks::unix_now());
    const double took = elapsed_ms(start);
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
    hash = reply->content_hash;
    done = !done;
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_GuardedSave200KBBaseline(benchmark::State& state) {
  Vault vault("tasks");
  std::uint32_t count = 0;
  std::string page = task_page(k200KB, count);
  if (!vault.put(page)) return state.SkipWithError("the page could not be written");
  std::string hash = files::content_hash(page);
  const std::size_t box = page.size() / 2 - page.size() / 2 % 4;
  std::vector<double> ms;
  long n = 0;
  for (auto _ : state) {
    // A one-byte change near the middle, as ticking a box makes.
    page[box] = (++n % 2) ? '#' : ' ';
    const auto start = Clock::now();
    auto saved = files::write_page_locked(vault.writes, "v1", "page.md", page, hash,
                                          nolvi::features::history::capture::RevisionKind::Save,
                                          nolvi::features::history::capture::Provenance::observed(),
                                          files::WriteMode::Replace);
    const double took = elapsed_ms(start);
    if (!saved) return state.SkipWithError(saved.error().message().c_str());
    hash = *saved;
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_BulkThreeThousandRowsOn100KB(benchmark::State& state) {
  for (auto _ : state) {
    Vault vault("tasks");
    std::uint32_t count = 0;
    std::string page = task_page(k100KB, count);
    if (!vault.put(page)) return state.SkipWithError("the page could not be written");
    const std::string listed = files::content_hash(page);
    std::vector<tasks::TaskStateChange> rows;
    for (std::uint32_t i = 0; i < 3000 && i < count; ++i) {
      rows.push_back({"page.md", i, TaskState::Todo, TaskState::Done, listed});
    }
    // The store exists before the rows, so its growth is theirs alone.
    files::write_page_locked(vault.writes, "v1", "page.md", page, listed,
                             nolvi::features::history::capture::RevisionKind::Save,
                             nolvi::features::history::capture::Provenance::observed(),
                             files::WriteMode::Replace);
    const std::uintmax_t before = history_bytes(vault);
    const auto start = Clock::now();
    auto reply = tasks::set_task_states_bulk(vault.writes, "v1", rows, 0, tasks::unix_now());
    const double took = elapsed_ms(start);
    if (!reply) return state.SkipWithError(reply.error().message().c_str());
    if (reply->changed != rows.size()) return state.SkipWithError("not every row was applied");
    state.SetIterationTime(took / 1000);
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["ms_per_row"] = took / static_cast<double>(rows.size());
    state.counters["history_growth_MB"] = static_cast<double>(history_bytes(vault) - before) / 1e6;
  }
}

BENCHMARK(BM_SetTaskState200KB)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedSave200KBBaseline)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkThreeThousandRowsOn100KB)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
