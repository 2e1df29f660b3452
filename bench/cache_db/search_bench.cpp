#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/cache_db/cache_db.hpp"
#include "synthetic_vault.hpp"

extern char** environ;

// Search and page suggestions over the large benchmark vault (10,000 pages,
// 500,000 blocks), whose words here include "project", "proposal", "alpha"
// and "beta". Each query is timed as the command's body runs it (the
// recovering call on the vault's store, the guard already satisfied), p50
// and p95 over 50 runs. The baseline is ripgrep over the same files in the
// same run: case-insensitive `\bproj\w*` for the prefix query, and lines
// holding both words for the two-word one. The ratio is ripgrep's p95 over
// search's.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace cache_db = nolvi::kernel::cache_db;

constexpr std::string_view kSearchWords[] = {"plan",    "review",  "draft",    "budget", "meeting",
                                             "notes",   "design",  "ship",     "follow", "idea",
                                             "summary", "agenda",  "client",   "report", "weekly",
                                             "backlog", "project", "proposal", "alpha",  "beta"};

const cache_bench::Vault& search_vault() {
  static const cache_bench::Vault& v = [&]() -> const cache_bench::Vault& {
    const auto& made = cache_bench::vault("search", kSearchWords);
    cache_bench::rebuild_store(made);
    return made;
  }();
  return v;
}

// One run of rg over the vault, its output thrown away; false when it
// could not be run.
bool run_ripgrep(const std::string& pattern, const std::filesystem::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"rg", "--no-config", "-i", "-c", pattern, root.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;  // 1: nothing found
}

template <class Body>
bool time_query(benchmark::State& state, cache_db::CacheDb& cache, const cache_bench::Vault& v,
                Body body, std::vector<double>& micros) {
  // Once before timing: the statements are prepared and the pages cached.
  if (!cache.with_conn_recovering("v1", v.root(), body)) return false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = cache.with_conn_recovering("v1", v.root(), body);
    micros.push_back(cache_bench::micros_since(start));
    if (!out) return false;
    benchmark::DoNotOptimize(out);
  }
  return true;
}

void search_against_ripgrep(benchmark::State& state, std::string_view query,
                            const std::string& pattern) {
  const cache_bench::Vault& v = search_vault();
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, nolvi::features::derived::index_writer());
  std::vector<double> micros;
  std::size_t blocks = 0;
  auto body = [&](nolvi::sqlstore::Connection& c) {
    auto r = cache_db::run_search(c, query);
    if (r) blocks = r->blocks.size();
    return r;
  };
  if (!time_query(state, cache, v, body, micros)) {
    state.SkipWithError("the search failed");
    return;
  }
  std::vector<double> rg;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_ripgrep(pattern, v.root())) {
      state.SkipWithError("rg could not be run (scripts/bootstrap bench installs it)");
      return;
    }
    rg.push_back(cache_bench::micros_since(start));
  }
  const double p95 = cache_bench::percentile(micros, 0.95);
  const double rg_p95 = cache_bench::percentile(rg, 0.95);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = p95;
  state.counters["rg_p95_us"] = rg_p95;
  state.counters["rg_over_search"] = p95 > 0 ? rg_p95 / p95 : 0;
}

void BM_SearchPrefix(benchmark::State& state) {
  search_against_ripgrep(state, "proj", R"(\bproj\w*)");
}

void BM_SearchTwoWords(benchmark::State& state) {
  search_against_ripgrep(state, "alpha beta", R"(\balpha\b.*\bbeta\w*|\bbeta\w*.*\balpha\b)");
}

// Suggestions over the vault's 10,000 titles ("page-<n>"): a prefix that
// 1,111 titles share and an inner text.
void BM_SuggestPages(benchmark::State& state) {
  const cache_bench::Vault& v = search_vault();
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, nolvi::features::derived::index_writer());
  const std::string_view query = state.range(0) == 0 ? "page-1" : "ge-42";
  std::vector<double> micros;
  auto body = [&](nolvi::sqlstore::Connection& c) {
    return cache_db::rank_page_suggestions(c, query);
  };
  if (!time_query(state, cache, v, body, micros)) {
    state.SkipWithError("the suggestion failed");
    return;
  }
  state.SetLabel(std::string(query));
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

BENCHMARK(BM_SearchPrefix)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_SuggestPages)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace
