#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "synthetic_vault.hpp"

// The task list and the agenda over the large benchmark vault (10,000
// pages, one dated task each). Each run is the command's body after the
// guard: the recovering call that loads the outline and the tasks, then
// the grouping or placement and the reply's JSON; p50 and p95 over 30 runs.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
namespace cache_db = nolvi::kernel::cache_db;

const cache_bench::Vault& task_vault() {
  static const cache_bench::Vault& v = [&]() -> const cache_bench::Vault& {
    const auto& made = cache_bench::vault("task-views");
    cache_bench::rebuild_store(made);
    return made;
  }();
  return v;
}

// Times `run` (a function of the cache giving the reply's JSON, or none on
// failure) once untimed, then once an iteration.
template <class Run>
void time_view(benchmark::State& state, Run run) {
  const cache_bench::Vault& v = task_vault();
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, derived::index_writer());
  std::vector<double> micros;
  std::size_t bytes = 0;
  if (!run(cache, v)) return state.SkipWithError("the view failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto json = run(cache, v);
    micros.push_back(cache_bench::micros_since(start));
    if (!json) return state.SkipWithError("the view failed");
    bytes = json->dump().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

void BM_VaultTasks(benchmark::State& state) {
  time_view(state,
            [](cache_db::CacheDb& cache,
               const cache_bench::Vault& v) -> std::optional<nlohmann::ordered_json> {
              auto rows =
                  cache.with_conn_recovering("v1", v.root(), &derived::tasks::load_task_rows);
              if (!rows) return std::nullopt;
              return derived::tasks::to_json(derived::tasks::group_by_state(std::move(*rows)));
            });
}

void BM_VaultAgenda(benchmark::State& state) {
  // The vault's due dates fall in 2025; this day leaves some overdue, some
  // today, some upcoming and the rest undated.
  const auto day =
      derived::agenda::agenda_day(nolvi::features::tasks::clock_at(1'747'000'000, 0, "00:00"));
  time_view(state,
            [&](cache_db::CacheDb& cache,
                const cache_bench::Vault& v) -> std::optional<nlohmann::ordered_json> {
              auto tasks = cache.with_conn_recovering("v1", v.root(), &derived::agenda::load_rows);
              if (!tasks) return std::nullopt;
              return derived::agenda::to_json(derived::agenda::assemble(
                  std::move(*tasks), nolvi::features::tasks::config::TaskSchedule{}, day));
            });
}

BENCHMARK(BM_VaultTasks)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_VaultAgenda)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
