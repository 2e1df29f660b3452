#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/quiet_run.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "synthetic_vault.hpp"

extern char** environ;

// Search and page suggestions over the large benchmark vault (10,000 pages,
// 500,000 blocks), whose words here include "project", "proposal", "alpha"
// and "beta". Each query is timed as the command's body runs it (the
// recovering call on the vault's store, the guard already satisfied), p50
// and p95 over 50 runs. The baseline is ripgrep over the same files in the
// same run: case-insensitive `\bproj\w*` for the prefix query, and lines
// holding both words for the two-word one. The ratio is ripgrep's p95 over
// search's. Beside it, the single statement that search ran before it
// ranked in one pass (`ORDER BY bm25 LIMIT 51`, a snippet for every
// match): its p95 over 10 runs, and whether its blocks are the search's,
// byte for byte.
//
// The query-length series times a search of n words (1 to 8,192, each a
// word of the vault, the costliest kind) and of 1 MiB of text.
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
  return bench_support::quiet_run({"rg", "--no-config", "-i", "-c", pattern, root.string()});
}

// The statement search ran before, and the blocks JSON it gives.
constexpr std::string_view kBeforeSql =
    "SELECT p.rel_path, p.title, b.seq, b.block_type, "
    "snippet(blocks_fts, 0, char(57344), char(57345), '\u2026', 12) "
    "FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid "
    "JOIN pages p ON p.id = b.page_id WHERE blocks_fts MATCH ?1 "
    "ORDER BY bm25(blocks_fts) LIMIT 51";

std::string blocks_before(nolvi::sqlstore::Connection& c, std::string_view query) {
  cache_db::SearchResults out;
  auto st = c.prepare(kBeforeSql);
  if (!st || !st->bind(1, cache_db::fts_expression(query))) return "prepare failed";
  for (;;) {
    auto row = st->step();
    if (!row) return "step failed";
    if (!*row) break;
    out.blocks.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                          static_cast<std::uint32_t>(st->column_int64(2)),
                          st->column_text(3).value_or(""),
                          cache_db::split_snippet(st->column_text(4).value_or(""))});
  }
  out.truncated = out.blocks.size() > cache_db::kSearchBlockLimit;
  if (out.truncated) out.blocks.resize(cache_db::kSearchBlockLimit);
  return cache_db::to_json(out).dump();
}

std::string blocks_now(cache_db::SearchResults r) {
  r.pages.clear();
  return cache_db::to_json(r).dump();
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
  std::string now_json;
  auto body = [&](nolvi::sqlstore::Connection& c) {
    auto r = cache_db::run_search(c, query);
    if (r) {
      blocks = r->blocks.size();
      if (now_json.empty()) now_json = blocks_now(*r);
    }
    return r;
  };
  if (!time_query(state, cache, v, body, micros)) {
    state.SkipWithError("the search failed");
    return;
  }
  std::vector<double> before;
  std::string before_json;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto done = cache.with_conn_recovering("v1", v.root(), [&](nolvi::sqlstore::Connection& c) {
      before_json = blocks_before(c, query);
      return nolvi::Result<void>{};
    });
    before.push_back(cache_bench::micros_since(start));
    if (!done) {
      state.SkipWithError("the statement of before failed");
      return;
    }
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
  // How many stretches a search of common words is ranked in at once here
  // (rg, the baseline, searches on every core too).
  state.counters["stretches"] = static_cast<double>(cache_db::search_split().parts);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = p95;
  state.counters["rg_p95_us"] = rg_p95;
  state.counters["rg_over_search"] = p95 > 0 ? rg_p95 / p95 : 0;
  const double before_p95 = cache_bench::percentile(before, 0.95);
  state.counters["before_p95_us"] = before_p95;
  state.counters["before_over_search"] = p95 > 0 ? before_p95 / p95 : 0;
  state.counters["same_as_before"] = now_json == before_json ? 1 : 0;
  state.counters["reply_hash"] = cache_bench::reply_hash(now_json);
  if (now_json != before_json)
    state.SkipWithError("the blocks differ from the statement of before");
}

// A search of n words of the vault, or (n = 0) of 1 MiB of text; p50 over
// the runs and the cost a word.
void BM_SearchQueryLength(benchmark::State& state) {
  const cache_bench::Vault& v = search_vault();
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, nolvi::features::derived::index_writer());
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string query;
  if (n == 0) {
    while (query.size() < (1u << 20)) (query += kSearchWords[query.size() % 7]) += ' ';
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      (query += kSearchWords[(i * 7) % std::size(kSearchWords)]) += ' ';
    }
  }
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
  const double p50 = cache_bench::percentile(micros, 0.50);
  state.SetLabel(n == 0 ? "1 MiB" : std::to_string(n) + " words");
  state.counters["p50_us"] = p50;
  state.counters["bytes"] = static_cast<double>(query.size());
  state.counters["us_per_word"] = n == 0 ? 0 : p50 / static_cast<double>(n);
  state.counters["full_text"] = cache_db::within_search_bounds(query) ? 1 : 0;
  state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_SearchPrefix(benchmark::State& state) {
  search_against_ripgrep(state, "proj", R"(\bproj\w*)");
}

void BM_SearchTwoWords(benchmark::State& state) {
  search_against_ripgrep(state, "alpha beta", R"(\balpha\b.*\bbeta\w*|\bbeta\w*.*\balpha\b)");
}

// The growth of the two searches with the vault: 1,000, 10,000 and 50,000
// pages made the same way, p50 and p95 over 30 runs, rg's p95 over 5 runs
// beside them, and a hash of the reply.
void BM_SearchGrowth(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const bool prefix = state.range(1) == 0;
  const std::string name = "search-growth-" + std::to_string(pages);
  const cache_bench::Vault& v = cache_bench::vault(name, kSearchWords, cache_bench::page_path,
                                                   cache_bench::page_text_for(pages), pages);
  static std::vector<std::string> built;
  if (std::find(built.begin(), built.end(), name) == built.end()) {
    cache_bench::rebuild_store(v);
    built.push_back(name);
  }
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, nolvi::features::derived::index_writer());
  const std::string_view query = prefix ? "proj" : "alpha beta";
  std::vector<double> micros;
  std::string reply;
  auto body = [&](nolvi::sqlstore::Connection& c) {
    auto r = cache_db::run_search(c, query);
    if (r && reply.empty()) reply = cache_db::to_json(*r).dump();
    return r;
  };
  if (!time_query(state, cache, v, body, micros)) {
    state.SkipWithError("the search failed");
    return;
  }
  std::vector<double> rg;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_ripgrep(prefix ? R"(\bproj\w*)" : R"(\balpha\b.*\bbeta\w*|\bbeta\w*.*\balpha\b)",
                     v.root())) {
      state.SkipWithError("rg could not be run (scripts/bootstrap bench installs it)");
      return;
    }
    rg.push_back(cache_bench::micros_since(start));
  }
  const double p95 = cache_bench::percentile(micros, 0.95);
  const double rg_p95 = cache_bench::percentile(rg, 0.95);
  state.SetLabel(std::to_string(pages) + " pages, " + std::string(query));
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = p95;
  state.counters["rg_p95_us"] = rg_p95;
  state.counters["rg_over_search"] = p95 > 0 ? rg_p95 / p95 : 0;
  state.counters["reply_hash"] = cache_bench::reply_hash(reply);
}

// The two-word search ranked in 1, 2, 4 and 8 stretches at once (1: one
// pass), p50 and p95 over 50 runs and a hash of the reply, which must not
// change with the stretches.
void BM_SearchTwoWordsInStretches(benchmark::State& state) {
  const cache_bench::Vault& v = search_vault();
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, nolvi::features::derived::index_writer());
  const cache_db::SearchSplit machine = cache_db::search_split();
  cache_db::set_search_split({static_cast<std::size_t>(state.range(0)), machine.from_docs});
  std::vector<double> micros;
  std::string reply;
  auto body = [&](nolvi::sqlstore::Connection& c) {
    auto r = cache_db::run_search(c, "alpha beta");
    if (r && reply.empty()) reply = blocks_now(*r);
    return r;
  };
  const bool ran = time_query(state, cache, v, body, micros);
  cache_db::set_search_split(machine);
  if (!ran) {
    state.SkipWithError("the search failed");
    return;
  }
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
  state.counters["reply_hash"] = cache_bench::reply_hash(reply);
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
BENCHMARK(BM_SearchTwoWordsInStretches)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();
BENCHMARK(BM_SearchGrowth)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();
BENCHMARK(BM_SearchQueryLength)
    ->RangeMultiplier(2)
    ->Range(1, 8192)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_SuggestPages)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace
