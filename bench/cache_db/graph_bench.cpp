#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/features/history/db/conns.hpp"
#include "tests/client/features/derived/views_reference.hpp"
#include "view_runs.hpp"

// The link graph of the large benchmark vault, where both caps cut: its
// 10,000 pages (named "Page N", so every link resolves) each also list ten
// of 300 hub pages, the dense core of projects and areas a large vault has,
// which keeps well over 12,000 edges among the 2,000 nodes shown; and the
// same over 1,000 and 50,000 pages. Tag notes of one tag over the same
// vaults. Each run is the whole command body once the vault is reconciled:
// vault lookup, guard, the recovering call and the reply's JSON; p50 and
// p95 over 30 runs, and a hash of the reply. Tag notes are timed twice:
// dated by the files alone, and with a page history beside the vault that
// dates every note (as in the running program), a quarter of them through
// a projection traced back to the peer's revision.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
using Json = nlohmann::ordered_json;

constexpr int kHubs = 300;
constexpr int kHubLinksPerPage = 10;

template <int Pages>
std::string hub_linked_text(int i, std::span<const std::string_view> vocabulary) {
  std::string text = cache_bench::sized_page_text(i, vocabulary, Pages) + "- related";
  // 31 is coprime to the hub count: ten distinct hubs a page.
  for (int j = 0; j < kHubLinksPerPage; ++j) {
    text += " [[Page " + std::to_string((i * 7 + j * 31) % kHubs) + "]]";
  }
  return text + "\n";
}

cache_bench::PageText hub_text_for(int pages) {
  switch (pages) {
    case 1'000: return &hub_linked_text<1'000>;
    case 50'000: return &hub_linked_text<50'000>;
    default: return &hub_linked_text<10'000>;
  }
}

// Times `run` (a function of the configured vault giving the reply's JSON,
// or none) once untimed (the first run reconciles), then once an iteration.
template <class Run>
void time_command(benchmark::State& state, Run run) {
  const int pages = static_cast<int>(state.range(0));
  const cache_bench::Vault& v =
      cache_bench::indexed_vault("graph", &cache_bench::titled_path, pages, hub_text_for(pages));
  cache_bench::Configured c(v);
  if (!c.state) return state.SkipWithError("no configuration");
  if (!run(c)) return state.SkipWithError("the command failed");
  std::vector<double> micros;
  std::string bytes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto json = run(c);
    micros.push_back(cache_bench::micros_since(start));
    if (!json) return state.SkipWithError("the command failed");
    bytes = json->dump();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
  state.counters["reply_hash"] = cache_bench::reply_hash(bytes);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

template <bool Baseline>
void BM_GraphSnapshotBothCapsCut(benchmark::State& state) {
  const derived::GraphFilters filters{.include_tags = true, .include_unresolved = true};
  time_command(state, [&](cache_bench::Configured& c) -> std::optional<Json> {
    if (Baseline) {
      // The graph drawn by node keys from the sorted rows, without the
      // guard (already run) and the epoch.
      auto graph = c.cache.with_conn(
          "v1", [&](nolvi::sqlstore::Connection& conn) -> nolvi::Result<derived::GraphSnapshot> {
            return derived::reference::graph(derived::reference::pages(conn),
                                             derived::reference::graph_rows(conn), filters);
          });
      if (!graph) return std::nullopt;
      return derived::to_json(*graph);
    }
    auto graph = derived::graph_snapshot(c.app, *c.state, c.cache, c.index, "v1", filters);
    // Both caps cut from 10,000 pages on.
    if (!graph || (state.range(0) >= 10'000 && graph->truncation.size() != 2)) return std::nullopt;
    // The epoch grows with every snapshot; the rest of the reply may not.
    graph->epoch = 0;
    return derived::to_json(*graph);
  });
}

void BM_TagNotes(benchmark::State& state) {
  // "plan" is one of the sixteen tag words: about one page in eight
  // carries it.
  time_command(state, [&](cache_bench::Configured& c) -> std::optional<Json> {
    auto notes = derived::tag_notes::tag_notes(c.app, *c.state, c.cache, c.index, "v1", "plan");
    if (!notes) return std::nullopt;
    return derived::tag_notes::to_json(*notes);
  });
}

// Gives every page of the vault a history: a save of older content, then
// an outside edit of the content the page's mark names, and for every
// fourth page a projection of that content by another device naming the
// editor among its actors. One transaction of set-wise inserts.
bool fill_history(nolvi::features::history::db::HistoryDb& history, int pages) {
  auto slot = history.slot("v1");
  if (!slot) return false;
  auto conn = nolvi::features::history::db::open_history_connection(history, **slot);
  if (!conn) return false;
  const std::string n = std::to_string(pages - 1);
  const std::string path = "'folder' || (i % 50) || '/Page ' || i || '.md'";
  const std::string sql =
      "BEGIN;"
      "CREATE TEMP TABLE p (k INTEGER PRIMARY KEY, id BLOB NOT NULL, a BLOB NOT NULL, "
      "b BLOB NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n +
      ") INSERT INTO p SELECT i, randomblob(16), randomblob(32), randomblob(32) FROM n;"
      "INSERT INTO history_content (hash, bytes, utf8) SELECT a, CAST('old ' || k AS BLOB), 1 "
      "FROM p;"
      "INSERT INTO history_content (hash, bytes, utf8) SELECT b, CAST('new ' || k AS BLOB), 1 "
      "FROM p;"
      "INSERT INTO history_pages (id, path, mark_content, mark_provenance) SELECT id, " +
      path +
      ", b, 'observed' FROM (SELECT k AS i, id, b FROM p);"
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) "
      "SELECT zeroblob(16), x'0000000000000001', 3 * i + 1, 'revision', id, "
      "1700000000000 + i, 1, 2, " +
      path +
      ", 'save', x'0101', 'observed', a, 'present' FROM (SELECT k AS i, id, a FROM p);"
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) "
      "SELECT zeroblob(16), x'0000000000000001', 3 * i + 2, 'revision', id, "
      "1700001000000 + i, 1, 2, " +
      path +
      ", 'external', x'0101', 'observed', b, 'present' FROM (SELECT k AS i, id, b FROM p);"
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) "
      "SELECT zeroblob(16), x'0000000000000002', 3 * i + 3, 'revision', id, "
      "1700002000000 + i, 0, 2, " +
      path +
      ", 'projection', x'0101', 'observed', b, 'present' FROM (SELECT k AS i, id, b FROM p) "
      "WHERE i % 4 = 0;"
      "DROP TABLE p;"
      "COMMIT;";
  return conn->exec(sql).has_value();
}

void BM_TagNotesDatedByHistory(benchmark::State& state) {
  static std::set<int> filled;
  const int pages = static_cast<int>(state.range(0));
  std::shared_ptr<nolvi::features::history::db::HistoryDb> history;
  time_command(state, [&](cache_bench::Configured& c) -> std::optional<Json> {
    if (!history) {
      history = std::make_shared<nolvi::features::history::db::HistoryDb>(
          cache_bench::indexed_vault("graph", &cache_bench::titled_path, pages, hub_text_for(pages))
              .data(),
          c.exhaustion);
      if (filled.insert(pages).second && !fill_history(*history, pages)) return std::nullopt;
      c.app.states().manage(history);
    }
    auto notes = derived::tag_notes::tag_notes(c.app, *c.state, c.cache, c.index, "v1", "plan");
    if (!notes) return std::nullopt;
    return derived::tag_notes::to_json(*notes);
  });
}

BENCHMARK(BM_GraphSnapshotBothCapsCut<true>)->Apply(cache_bench::baseline);
BENCHMARK(BM_GraphSnapshotBothCapsCut<false>)->Apply(cache_bench::sizes);
BENCHMARK(BM_TagNotes)->Apply(cache_bench::sizes);
BENCHMARK(BM_TagNotesDatedByHistory)->Apply(cache_bench::sizes);

}  // namespace
