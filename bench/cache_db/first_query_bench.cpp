#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/cache_db/synthetic_vault.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"

// The first index query on a fresh 10,000-page vault, as the running
// program makes it: the reconcile guard finds an empty store, indexes every
// page and then records each one in page history as an adopted page, with
// the states the program registers (the file write lock, the latches, the
// cache and history stores; no account store, so history is local only).
// Its baseline, timed in the same iteration, is the full index rebuild of
// the same vault into a fresh store; `ratio` is the first query over it.
namespace {

namespace stdfs = std::filesystem;
namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_FirstQueryOnAFreshVault(benchmark::State& state) {
  const cache_bench::Vault& v = cache_bench::vault("first-query");
  const stdfs::path data = v.dir / "program-data";
  const stdfs::path config = v.dir / "config.toml";
  std::ofstream(config) << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"V\"\npath = \""
                        << v.root().string() << "\"\n";
  double first_ms = 0, rebuild_ms = 0;
  double adopted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(data);
    stdfs::remove_all(v.dir / "rebuild");
    stdfs::create_directories(v.dir / "rebuild");
    nolvi::sqlstore::Connection fresh = cache_bench::fresh_store(v.dir / "rebuild/cache.db");
    state.ResumeTiming();

    const auto rebuild_start = Clock::now();
    if (!derived::rebuild(fresh, v.root())) return state.SkipWithError("the rebuild failed");
    const double rebuilt = ms_since(rebuild_start);

    nolvi::platform::shell::App app{{"nolvi", "0.0.0"}};
    auto loaded = nolvi::kernel::config::AppState::load_from(config);
    if (!loaded) return state.SkipWithError("the configuration did not load");
    app.states().manage(std::make_shared<nolvi::kernel::config::AppState>(std::move(*loaded)));
    app.states().manage(std::make_shared<nolvi::kernel::fs::FileWriteLock>());
    auto latches = std::make_shared<nolvi::kernel::exhaustion::ExhaustionState>();
    app.states().manage(latches);
    auto cache =
        std::make_shared<nolvi::kernel::cache_db::CacheDb>(data, *latches, derived::index_writer());
    app.states().manage(cache);
    app.states().manage(std::make_shared<nolvi::features::history::db::HistoryDb>(data, *latches));
    derived::IndexState index;

    const auto first_start = Clock::now();
    if (!index.ensure_reconciled(app, *cache, "v1", v.root())) {
      return state.SkipWithError("the first query's reconcile failed");
    }
    const double first = ms_since(first_start);
    first_ms += first;
    rebuild_ms += rebuilt;
    state.SetIterationTime((first + rebuilt) / 1000);

    auto history = nolvi::sqlstore::Connection::open(data / "v1/history.db",
                                                     nolvi::sqlstore::OpenMode::Existing);
    if (history) {
      auto count =
          history->prepare("SELECT count(*) FROM history_records WHERE revision_kind = 'adopted'");
      if (count && count->step().value_or(false)) {
        adopted = static_cast<double>(count->column_int64(0));
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_query_ms"] = first_ms / n;
  state.counters["rebuild_ms"] = rebuild_ms / n;
  state.counters["ratio"] = rebuild_ms > 0 ? first_ms / rebuild_ms : 0;
  state.counters["adopted"] = adopted;
}

BENCHMARK(BM_FirstQueryOnAFreshVault)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
