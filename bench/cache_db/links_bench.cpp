#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "tests/client/features/derived/views_reference.hpp"
#include "view_runs.hpp"

// References of the most linked page and the unresolved links over the
// large benchmark vault (10,000 pages, 50,000 wikilinks), and over vaults
// of 1,000 and 50,000 pages made the same way. Each run is the command's
// body after the guard: the recovering call that reads what the reply
// needs, resolves the links, and the reply's JSON; p50 and p95 over 30
// runs, and a hash of the reply. The baselines time the forms these
// replaced (every wikilink row, whole-vault outlines) on the same vault.
//
// The links name "Page N". In the vault "links" page N is the file
// "Page N.md", so every link resolves; in the plain vault the pages are
// "page-N.md" and none does: the unresolved list then holds all 50,000.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
namespace cache_db = nolvi::kernel::cache_db;
namespace sqlstore = nolvi::sqlstore;
using Json = nlohmann::ordered_json;

const cache_bench::Vault& indexed(const std::string& name, std::string (*path_of)(int), int pages) {
  return cache_bench::indexed_vault(name, path_of, pages);
}

// The path of the page the most links resolve to.
std::optional<std::string> most_linked(sqlstore::Connection& conn) {
  auto pages = cache_db::load_page_names(conn);
  auto rows = cache_db::load_wikilink_rows(conn);
  if (!pages || !rows) return std::nullopt;
  const cache_db::LinkTargets targets(*pages);
  std::map<std::string, int> counts;
  for (const auto& row : *rows) {
    if (const cache_db::PageRef* page = targets.pick(row.target)) ++counts[page->rel_path];
  }
  if (counts.empty()) return std::nullopt;
  auto best = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->first;
}

// Times `body` (a function of the connection giving the reply's JSON) once
// untimed, then once an iteration.
template <class Body>
void time_body(benchmark::State& state, const cache_bench::Vault& v, Body body) {
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, derived::index_writer());
  auto run = [&]() -> std::optional<Json> {
    auto reply = cache.with_conn_recovering(
        "v1", v.root(), [&](sqlstore::Connection& c) -> nolvi::Result<Json> { return body(c); });
    if (!reply) return std::nullopt;
    return std::move(*reply);
  };
  std::vector<double> micros;
  std::string bytes;
  if (!run()) return state.SkipWithError("the listing failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto json = run();
    micros.push_back(cache_bench::micros_since(start));
    if (!json) return state.SkipWithError("the listing failed");
    bytes = json->dump();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
  state.counters["reply_hash"] = cache_bench::reply_hash(bytes);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

// The reply's JSON, or a failure.
template <class T>
nolvi::Result<Json> json_of(nolvi::Result<T> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return derived::to_json(*reply);
}

template <bool Baseline>
void BM_ReferencesOfTheMostLinkedPage(benchmark::State& state) {
  const cache_bench::Vault& v =
      indexed("links", &cache_bench::titled_path, static_cast<int>(state.range(0)));
  auto conn = cache_db::open_at(v.store());
  if (!conn) return state.SkipWithError("no store");
  const auto page = most_linked(*conn);
  if (!page) return state.SkipWithError("no link resolves");
  time_body(state, v, [&](sqlstore::Connection& c) -> nolvi::Result<Json> {
    if (Baseline) return derived::reference::references_by_keys(c, *page);
    return json_of(derived::collect_references(c, *page));
  });
}

template <bool Baseline>
void unresolved(benchmark::State& state, const cache_bench::Vault& v) {
  time_body(state, v, [&](sqlstore::Connection& c) -> nolvi::Result<Json> {
    if (Baseline) return derived::reference::unresolved(c);
    return json_of(derived::collect_unresolved_links(c));
  });
}

template <bool Baseline>
void BM_UnresolvedLinksAllResolve(benchmark::State& state) {
  unresolved<Baseline>(
      state, indexed("links", &cache_bench::titled_path, static_cast<int>(state.range(0))));
}

template <bool Baseline>
void BM_UnresolvedLinksNoneResolve(benchmark::State& state) {
  unresolved<Baseline>(
      state, indexed("links-plain", &cache_bench::page_path, static_cast<int>(state.range(0))));
}

// The listing where none resolves in 1, 2, 4 and 8 stretches at once (1:
// one pass) at 10,000 pages; the reply's hash must not change with them.
void BM_UnresolvedLinksNoneResolveInStretches(benchmark::State& state) {
  const derived::ListingSplit machine = derived::listing_split();
  derived::set_listing_split({static_cast<std::size_t>(state.range(0)), machine.from_links});
  unresolved<false>(state, indexed("links-plain", &cache_bench::page_path, 10'000));
  derived::set_listing_split(machine);
}

BENCHMARK(BM_ReferencesOfTheMostLinkedPage<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_ReferencesOfTheMostLinkedPage<false>)->Apply(cache_bench::sizes);
BENCHMARK(BM_UnresolvedLinksAllResolve<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_UnresolvedLinksAllResolve<false>)->Apply(cache_bench::sizes);
BENCHMARK(BM_UnresolvedLinksNoneResolve<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_UnresolvedLinksNoneResolve<false>)->Apply(cache_bench::sizes);
BENCHMARK(BM_UnresolvedLinksNoneResolveInStretches)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();

}  // namespace
