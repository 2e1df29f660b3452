#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "tests/client/features/derived/views_reference.hpp"
#include "view_runs.hpp"

// The task list and the agenda over the large benchmark vault (10,000
// pages, one dated task each), and over vaults of 1,000 and 50,000 pages
// made the same way. Each run is the command's body after the guard: the
// recovering call that reads the tasks and the outlines their trails need,
// the grouping or placement and the reply's JSON; p50 and p95 over 30
// runs, and a hash of the reply. The baselines time the forms these
// replaced (the whole vault's outline and a trail for every task).
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
namespace cache_db = nolvi::kernel::cache_db;
using Json = nlohmann::ordered_json;

// Times `run` (a function of the cache giving the reply's JSON, or none on
// failure) once untimed, then once an iteration.
template <class Run>
void time_view(benchmark::State& state, Run run) {
  const cache_bench::Vault& v = cache_bench::indexed_vault("links-plain", &cache_bench::page_path,
                                                           static_cast<int>(state.range(0)));
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, derived::index_writer());
  std::vector<double> micros;
  std::string bytes;
  if (!run(cache, v)) return state.SkipWithError("the view failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto json = run(cache, v);
    micros.push_back(cache_bench::micros_since(start));
    if (!json) return state.SkipWithError("the view failed");
    bytes = json->dump();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
  state.counters["reply_hash"] = cache_bench::reply_hash(bytes);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

template <bool Baseline>
void BM_VaultTasks(benchmark::State& state) {
  time_view(
      state, [](cache_db::CacheDb& cache, const cache_bench::Vault& v) -> std::optional<Json> {
        auto reply = cache.with_conn_recovering(
            "v1", v.root(), [](nolvi::sqlstore::Connection& c) -> nolvi::Result<Json> {
              if (Baseline) return derived::reference::task_groups(c);
              auto rows = derived::tasks::load_task_rows(c);
              if (!rows) return std::unexpected(std::move(rows.error()));
              return derived::tasks::to_json(derived::tasks::group_by_state(std::move(*rows)));
            });
        if (!reply) return std::nullopt;
        return std::move(*reply);
      });
}

template <bool Baseline>
void BM_VaultAgenda(benchmark::State& state) {
  // The vault's due dates fall in 2025; this day leaves some overdue, some
  // today, some upcoming and the rest undated.
  const auto day =
      derived::agenda::agenda_day(nolvi::features::tasks::clock_at(1'747'000'000, 0, "00:00"));
  const nolvi::features::tasks::config::TaskSchedule schedule{};
  time_view(
      state, [&](cache_db::CacheDb& cache, const cache_bench::Vault& v) -> std::optional<Json> {
        auto reply = cache.with_conn_recovering(
            "v1", v.root(), [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<Json> {
              if (Baseline) {
                return derived::agenda::to_json(
                    derived::agenda::assemble(derived::reference::agenda_tasks(c), schedule, day));
              }
              auto tasks = derived::agenda::load_planned_rows(c, schedule, day);
              if (!tasks) return std::unexpected(std::move(tasks.error()));
              return derived::agenda::to_json(derived::agenda::assemble(std::move(*tasks), day));
            });
        if (!reply) return std::nullopt;
        return std::move(*reply);
      });
}

BENCHMARK(BM_VaultTasks<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_VaultTasks<false>)->Apply(cache_bench::sizes);
BENCHMARK(BM_VaultAgenda<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_VaultAgenda<false>)->Apply(cache_bench::sizes);

}  // namespace
