/*
 * Times the index of one generated vault: building it, opening it, checking it for changes and
 * updating it a page at a time. The benchmarks share that vault, and the ones that need a full
 * index also share a store rebuilt from it on first use. The SQLite baseline first copies that
 * store's rows into memory, then writes them to a new store by plain inserts. The single-page
 * benchmark alters vault files as it goes, so it is registered last, after the ones that expect
 * the generated text.
 */
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "synthetic_vault.hpp"

// The cache store's index over a large vault: 10,000 pages holding 500,000
// blocks (headings, nested lists, about 10,000 tasks), 50,000 wikilinks and
// 20,000 tags, generated the same way on every run. Measured: the full
// rebuild (pages/s and bytes/s), the first open of the full store, a
// reconcile that finds nothing changed, and an atomic page write followed
// by its re-index (p50/p99). The baseline is SQLite inserting the very rows
// the rebuild writes, taken from a rebuilt store beforehand, into a fresh
// store with the same pragmas, in one transaction: what the rebuild costs
// beyond SQLite's own work is the ratio of the two.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace cache_db = nolvi::kernel::cache_db;
namespace derived = nolvi::features::derived;
using nolvi::sqlstore::Connection;

using cache_bench::fresh_store;
using cache_bench::kPages;
using cache_bench::page_path;
using cache_bench::page_text;
using cache_bench::Vault;

const Vault& vault() { return cache_bench::vault("cache"); }

// A store rebuilt from the vault, made once for the benchmarks that need
// the full index.
const Vault& indexed_vault() {
  // The comma operator discards whatever the rebuild returns and gives true, so a static
  // initialiser runs it once, at the first call; later calls go straight to the return.
  static const bool done = (cache_bench::rebuild_store(vault()), true);
  (void)done;
  return vault();
}

void BM_FullRebuild(benchmark::State& state) {
  const Vault& v = vault();
  const auto path = v.dir / "rebuild/cache.db";
  for (auto _ : state) {
    // Making the empty store is left out of the measured time. The connection closes at the end of
    // the loop body, while the clock runs, so closing is counted.
    state.PauseTiming();
    Connection conn = fresh_store(path);
    state.ResumeTiming();
    if (!derived::rebuild(conn, v.root())) {
      state.SkipWithError("the rebuild failed");
      break;
    }
  }
  // This kind of rate multiplies the value by the iterations and divides by the elapsed time:
  // 10,000 pages over 3 iterations in 6 seconds gives 5,000 pages a second.
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(kPages),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(v.bytes) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The rows the rebuild writes, read back from a rebuilt store.
struct Rows {
  struct Page {
    std::int64_t id;
    std::string rel_path, title, hash;
  };
  // The optional fields keep NULL apart from empty text, so that the baseline writes NULL exactly
  // where the rebuild did.
  struct Block {
    std::int64_t id, page_id, seq, depth;
    std::string type, content;
    std::optional<std::string> anchor, state, due;
    std::optional<std::int64_t> heading;
  };
  struct Link {
    std::int64_t block;
    std::string target, kind, display;
    std::optional<std::string> anchor;
  };
  std::vector<Page> pages;
  std::vector<Block> blocks;
  std::vector<Link> links;
};

// The type is asked first because SQLite leaves it undefined once a value has been converted. The
// text is fetched before its byte count, so the count belongs to the UTF-8 form, and it is copied
// because the pointer dies at the next step or finalize. Using the count rather than a terminator
// keeps embedded zero bytes.
std::optional<std::string> opt_text(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}
// For columns whose field has no null state: NULL reads as an empty string.
std::string text(sqlite3_stmt* st, int col) { return opt_text(st, col).value_or(""); }

// Loads the rows once and keeps them until the program ends, which the baseline relies on: it
// binds pointers into these strings without copying. There is no benchmark state here to report an
// error to, so a store that does not open ends the program.
const Rows& rows() {
  static const Rows made = [] {
    Rows r;
    auto conn = cache_db::open_at(indexed_vault().store());
    if (!conn) std::abort();
    sqlite3* db = conn->handle();
    sqlite3_stmt* st = nullptr;
    // The column order must match the field order of the struct, since the rows are built by
    // position; the same holds for the two queries below.
    sqlite3_prepare_v2(db, "SELECT id, rel_path, title, content_hash FROM pages", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      r.pages.push_back({sqlite3_column_int64(st, 0), text(st, 1), text(st, 2), text(st, 3)});
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "SELECT id, page_id, seq, depth, block_type, content, anchor_id, "
                       "task_state, task_due, heading_level FROM blocks",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::optional<std::int64_t> heading;
      // An integer read of a NULL column gives 0, so the type check is what keeps "no heading"
      // from turning into level 0.
      if (sqlite3_column_type(st, 9) != SQLITE_NULL) heading = sqlite3_column_int64(st, 9);
      r.blocks.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                          sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3), text(st, 4),
                          text(st, 5), opt_text(st, 6), opt_text(st, 7), opt_text(st, 8), heading});
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT source_block_id, target, kind, display, anchor FROM links", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      r.links.push_back(
          {sqlite3_column_int64(st, 0), text(st, 1), text(st, 2), text(st, 3), opt_text(st, 4)});
    sqlite3_finalize(st);
    return r;
  }();
  return made;
}

// Null is bound explicitly because a reset keeps old bindings: after a block with an anchor, a
// block without one would otherwise be inserted with the previous anchor. The text is not copied,
// so v must stay alive and unchanged while it is bound.
void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(st, i);
  }
}

void BM_BaselineRawInsert(benchmark::State& state) {
  // Called before the loop, so the rebuild and the reading back that it may set off are not timed.
  const Rows& r = rows();
  const auto path = vault().dir / "baseline/cache.db";
  for (auto _ : state) {
    state.PauseTiming();
    Connection conn = fresh_store(path);
    sqlite3* db = conn.handle();
    state.ResumeTiming();
    // Without an explicit transaction each insert would commit by itself, and the commits would
    // swamp the cost of the inserts.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *page = nullptr, *block = nullptr, *fts = nullptr, *link = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO pages (id, rel_path, title, content_hash) VALUES (?1, ?2, ?3, ?4)", -1,
        &page, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO blocks (id, page_id, seq, depth, block_type, content, anchor_id, "
        "task_state, task_due, heading_level) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10)",
        -1, &block, nullptr);
    // The full-text row takes the block's id as its rowid, which is how a match is joined back to
    // its block.
    sqlite3_prepare_v2(db, "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)", -1, &fts,
                       nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO links (source_block_id, target, kind, display, anchor) VALUES "
                       "(?1, ?2, ?3, ?4, ?5)",
                       -1, &link, nullptr);
    // Pages go in before blocks and blocks before links, so a row's parent is present by the time
    // the row names it.
    for (const auto& p : r.pages) {
      sqlite3_bind_int64(page, 1, p.id);
      sqlite3_bind_text(page, 2, p.rel_path.data(), static_cast<int>(p.rel_path.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(page, 3, p.title.data(), static_cast<int>(p.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(page, 4, p.hash.data(), static_cast<int>(p.hash.size()), SQLITE_STATIC);
      sqlite3_step(page);
      sqlite3_reset(page);
    }
    for (const auto& b : r.blocks) {
      sqlite3_bind_int64(block, 1, b.id);
      sqlite3_bind_int64(block, 2, b.page_id);
      sqlite3_bind_int64(block, 3, b.seq);
      sqlite3_bind_int64(block, 4, b.depth);
      sqlite3_bind_text(block, 5, b.type.data(), static_cast<int>(b.type.size()), SQLITE_STATIC);
      sqlite3_bind_text(block, 6, b.content.data(), static_cast<int>(b.content.size()),
                        SQLITE_STATIC);
      bind_opt(block, 7, b.anchor);
      bind_opt(block, 8, b.state);
      bind_opt(block, 9, b.due);
      if (b.heading) {
        sqlite3_bind_int64(block, 10, *b.heading);
      } else {
        sqlite3_bind_null(block, 10);
      }
      sqlite3_step(block);
      sqlite3_reset(block);
      sqlite3_bind_int64(fts, 1, b.id);
      sqlite3_bind_text(fts, 2, b.content.data(), static_cast<int>(b.content.size()),
                        SQLITE_STATIC);
      sqlite3_step(fts);
      sqlite3_reset(fts);
    }
    for (const auto& l : r.links) {
      sqlite3_bind_int64(link, 1, l.block);
      sqlite3_bind_text(link, 2, l.target.data(), static_cast<int>(l.target.size()), SQLITE_STATIC);
      sqlite3_bind_text(link, 3, l.kind.data(), static_cast<int>(l.kind.size()), SQLITE_STATIC);
      sqlite3_bind_text(link, 4, l.display.data(), static_cast<int>(l.display.size()),
                        SQLITE_STATIC);
      bind_opt(link, 5, l.anchor);
      sqlite3_step(link);
      sqlite3_reset(link);
    }
    // Statements have to be finalized before their connection closes at the end of the loop body;
    // finalizing a null one does nothing.
    for (sqlite3_stmt* st : {page, block, fts, link}) sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("the baseline insert failed");
      break;
    }
  }
  auto count = [](const auto& list, auto&& pred) {
    return static_cast<double>(std::count_if(list.begin(), list.end(), pred));
  };
  state.counters["pages"] = static_cast<double>(r.pages.size());
  state.counters["blocks"] = static_cast<double>(r.blocks.size());
  // A block counts as a task when its state is not NULL, whatever the state says.
  state.counters["tasks"] =
      count(r.blocks, [](const Rows::Block& b) { return b.state.has_value(); });
  state.counters["wikilinks"] =
      count(r.links, [](const Rows::Link& l) { return l.kind == "wikilink"; });
  state.counters["tags"] = count(r.links, [](const Rows::Link& l) { return l.kind == "tag"; });
}

void BM_FirstOpenOfTheFullStore(benchmark::State& state) {
  const Vault& v = indexed_vault();
  for (auto _ : state) {
    auto conn = cache_db::open_at(v.store());
    if (!conn) {
      state.SkipWithError("the store did not open");
      break;
    }
    // Keeps the otherwise unused connection from being optimised away. It also closes inside the
    // loop, so the time covers an open and a close.
    benchmark::DoNotOptimize(conn);
  }
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(v.store())) / (1 << 20);
}

void BM_NoChangeReconcile(benchmark::State& state) {
  const Vault& v = indexed_vault();
  auto conn = cache_db::open_at(v.store());
  if (!conn) std::abort();
  for (auto _ : state) {
    auto report = derived::reconcile(*conn, v.root());
    // A reconcile that wrote anything did other work than the case being timed, so it ends the run
    // as an error instead of skewing the result.
    if (!report || report->wrote()) {
      state.SkipWithError("the reconcile found changes");
      break;
    }
  }
  state.counters["pages"] = kPages;
}

void BM_AtomicWriteAndReindex(benchmark::State& state) {
  const Vault& v = indexed_vault();
  // Declared before the cache that is given it, and so destroyed after it.
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, derived::index_writer());
  std::vector<double> micros;
  int round = 0;
  for (auto _ : state) {
    // The page number uses the old value of round and the text below the new one: the first pass
    // edits page 0 with "- edited 1". The 300 iterations touch pages 0 to 299 once each, and after
    // a wrap the number would still differ, so the content changes every time.
    const int i = round++ % kPages;
    const std::string rel = page_path(i);
    const std::string text = page_text(i) + "- edited " + std::to_string(round) + "\n";
    // Started after the text is built, so the percentiles cover only the write and the re-index,
    // while the benchmark's own time includes making the text.
    const auto start = std::chrono::steady_clock::now();
    // The file is written first, and a failed write skips the re-index, so the index does not get
    // text that never reached the vault.
    if (!nolvi::kernel::fs::write_atomic_in_vault(v.root(), rel, text, false) ||
        !cache.reindex_page("v1", v.root(), rel, text)) {
      state.SkipWithError("the write or the re-index failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  // Of 300 samples only about three lie above the 99th percentile, so this figure rests on a few
  // slow writes.
  state.counters["p99_us"] = cache_bench::percentile(micros, 0.99);
}

// Wall-clock time throughout: waiting for the disk is part of every one.
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BaselineRawInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstOpenOfTheFullStore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_NoChangeReconcile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AtomicWriteAndReindex)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace
