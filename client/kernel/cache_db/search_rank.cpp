#include "client/kernel/cache_db/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace nolvi::kernel::cache_db {
namespace {

constexpr const char* kRankFunction = "nolvi_search_rank";
constexpr const char* kPassPointer = "nolvi_search_pass";

// The pass over the matches. The rank function runs as soon as the index
// row is read, so a row that falls behind is never joined nor snippeted.
// A row whose block or page is missing would then have been ranked, which
// the statement without the function's condition would not do: the
// second form ranks after the join (the condition names a page column),
// and is used only when that happened.
const std::string& pass_sql(bool rank_after_join) {
  static const auto sql = [](std::string_view condition) {
    return std::string(
               "SELECT blocks_fts.rowid, p.rel_path, p.title, b.seq, b.block_type, "
               "snippet(blocks_fts, 0, char(57344), char(57345), '\u2026', 12) "
               "FROM blocks_fts CROSS JOIN blocks b ON b.id = blocks_fts.rowid "
               "CROSS JOIN pages p ON p.id = b.page_id WHERE blocks_fts MATCH ?1 AND ") +
           std::string(condition);
  };
  static const std::string early = sql("nolvi_search_rank(blocks_fts, ?2)");
  static const std::string late = sql("nolvi_search_rank(blocks_fts, ?2, p.id)");
  return rank_after_join ? late : early;
}

// SQLite's variable-length integer, as FTS5 stores the token counts: seven
// bits a byte, high bit set on all but the last, a ninth byte of eight
// bits. The bytes read, or 0 when the value is cut short.
std::size_t read_varint(const unsigned char* p, std::size_t n, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < n && i < 9; ++i) {
    if (i == 8) {
      value = (value << 8) | p[i];
      return 9;
    }
    value = (value << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// The token count of every index row (what bm25 reads from the index one
// row at a time), by rowid, as of the store's state when it was read. A
// row missing here is asked of the index as bm25 asks it.
class TokenCounts {
 public:
  TokenCounts(sqlite3* db, fts5_api* api) : db_(db), api_(api) {}
  sqlite3* db() const { return db_; }
  fts5_api* api() const { return api_; }

  // Reads the counts afresh when the index changed since the last read.
  // Every committed change of the index's rows rewrites its structure
  // record (the list of its segments, with a write counter), through this
  // connection or another; a row without any token, whose count the
  // record does not follow, matches nothing and is never looked up. Other
  // writes to the store (view state, witnesses) keep the counts. A failed
  // read leaves none known, so every row is asked of the index.
  void refresh(sqlstore::Connection& conn) {
    std::optional<std::string> stamp;
    if (auto st = conn.prepare_cached("SELECT block FROM blocks_fts_data WHERE id = 10")) {
      if (auto row = (*st)->step(); row && *row) {
        if (auto blob = (*st)->column_view(0)) stamp.emplace(*blob);
      }
    }
    if (stamp && stamp == stamp_) return;
    ids_.clear();
    counts_.clear();
    hint_ = 0;
    stamp_.reset();
    if (!stamp || !load(conn)) {
      ids_.clear();
      counts_.clear();
      return;
    }
    stamp_ = std::move(stamp);
  }

  std::optional<int> find(std::int64_t rowid) {
    // Rows come in ascending rowid, mostly near the last one found.
    std::size_t i = hint_;
    for (int step = 0; step < 8 && i < ids_.size() && ids_[i] < rowid; ++step) ++i;
    if (i >= ids_.size() || ids_[i] != rowid) {
      i = static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), rowid) -
                                   ids_.begin());
      if (i >= ids_.size() || ids_[i] != rowid) return std::nullopt;
    }
    hint_ = i;
    return counts_[i];
  }

 private:
  bool load(sqlstore::Connection& conn) {
    auto st = conn.prepare("SELECT id, sz FROM blocks_fts_docsize ORDER BY id");
    if (!st) return false;
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) return true;
      sqlite3_stmt* raw = st->handle();
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
      std::uint64_t count = 0;
      // One column, one count; any other shape is left to the index.
      if (bytes == nullptr || read_varint(bytes, size, count) != size || count > INT32_MAX) {
        continue;
      }
      ids_.push_back(sqlite3_column_int64(raw, 0));
      counts_.push_back(static_cast<std::uint32_t>(count));
    }
  }

  sqlite3* db_;
  fts5_api* api_;
  std::vector<std::int64_t> ids_;
  std::vector<std::uint32_t> counts_;
  std::size_t hint_ = 0;
  std::optional<std::string> stamp_;  // the structure record read with them
};

// A row in the running order: by score, then by arrival (the order of
// SQLite's sorter for equal keys).
struct Candidate {
  double score = 0;
  std::uint64_t arrival = 0;
  std::size_t taken = 0;  // its place among the rows let through
};

bool ahead(const Candidate& a, const Candidate& b) {
  return a.score < b.score || (a.score == b.score && a.arrival < b.arrival);
}

// One run of the statement: the best rows so far and every row the rank
// function let through, bound to the statement as a pointer.
struct Pass {
  TokenCounts* counts = nullptr;
  std::size_t limit = 0;
  std::vector<Candidate> best;      // a heap, the last of the best on top
  std::vector<std::int64_t> taken;  // rowids let through, in order
  std::uint64_t arrivals = 0;

  bool offer(double score, std::int64_t rowid) {
    Candidate c{score, arrivals++, taken.size()};
    if (best.size() < limit) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end(), ahead);
    } else if (!best.empty() && ahead(c, best.front())) {
      std::pop_heap(best.begin(), best.end(), ahead);
      best.back() = c;
      std::push_heap(best.begin(), best.end(), ahead);
    } else {
      return false;
    }
    taken.push_back(rowid);
    return true;
  }
};

// What bm25 computes once a query: the mean row length and each phrase's
// inverse document frequency.
struct QueryStats {
  double mean_length = 0;
  std::vector<double> idf;
  std::vector<double> freq;  // per row, reused
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* counter) {
  ++*static_cast<std::int64_t*>(counter);
  return SQLITE_OK;
}

int query_stats(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats& out) {
  const int phrases = api->xPhraseCount(fts);
  out.idf.assign(static_cast<std::size_t>(phrases), 0.0);
  out.freq.assign(static_cast<std::size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if (int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
  if (int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  out.mean_length = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; i < phrases; ++i) {
    std::int64_t hits = 0;
    if (int rc = api->xQueryPhrase(fts, i, &hits, &count_row); rc != SQLITE_OK) return rc;
    // bm25's own formula and floor, operation for operation.
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    out.idf[static_cast<std::size_t>(i)] = idf;
  }
  return SQLITE_OK;
}

// nolvi_search_rank(blocks_fts, pass [, anything]): scores the row as
// bm25(blocks_fts) does, bit for bit, offers it to the pass and answers
// whether the pass kept it.
void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
              sqlite3_value** argv) {
  auto* pass =
      argc > 0 ? static_cast<Pass*>(sqlite3_value_pointer(argv[0], kPassPointer)) : nullptr;
  if (pass == nullptr) return sqlite3_result_error(ctx, "nolvi_search_rank: no pass", -1);
  auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (stats == nullptr) {
    auto made = std::make_unique<QueryStats>();
    if (int rc = query_stats(api, fts, *made); rc != SQLITE_OK) {
      return sqlite3_result_error_code(ctx, rc);
    }
    stats = made.get();
    // On failure SQLite has already deleted it.
    if (int rc = api->xSetAuxdata(fts, made.release(),
                                  [](void* p) { delete static_cast<QueryStats*>(p); });
        rc != SQLITE_OK) {
      return sqlite3_result_error_code(ctx, rc);
    }
  }

  std::fill(stats->freq.begin(), stats->freq.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  // With one phrase every instance is of it: the count is its frequency,
  // the same sum without a call per instance.
  if (rc == SQLITE_OK && stats->freq.size() == 1) {
    stats->freq[0] = static_cast<double>(instances);
    instances = 0;
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) stats->freq[static_cast<std::size_t>(phrase)] += 1.0;
  }
  const std::int64_t rowid = api->xRowid(fts);
  int length = 0;
  if (rc == SQLITE_OK) {
    if (auto known = pass->counts->find(rowid)) {
      length = *known;
    } else {
      rc = api->xColumnSize(fts, -1, &length);
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);

  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const double d = static_cast<double>(length);
  double score = 0.0;
  for (std::size_t i = 0; i < stats->idf.size(); ++i) {
    const double f = stats->freq[i];
    score += stats->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / stats->mean_length)));
  }
  sqlite3_result_int(ctx, pass->offer(-1.0 * score, rowid) ? 1 : 0);
}

// Connections that carry the rank function, each with its token counts.
// An entry goes when its connection closes and SQLite drops the function.
struct Registry {
  std::mutex mutex;
  std::unordered_map<sqlite3*, TokenCounts*> counts;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives connections closed at exit
  return *r;
}

void forget(void* data) {
  auto* counts = static_cast<TokenCounts*>(data);
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().counts.find(counts->db());
    if (it != registry().counts.end() && it->second == counts) registry().counts.erase(it);
  }
  delete counts;
}

// The connection's token counts, the rank function registered on first use.
sqlstore::StoreResult<TokenCounts*> rank_function(sqlstore::Connection& conn) {
  sqlite3* db = conn.handle();
  {
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().counts.find(db); it != registry().counts.end()) return it->second;
  }
  fts5_api* api = nullptr;
  {
    auto st = conn.prepare("SELECT fts5(?1)");
    if (!st) return std::unexpected(st.error());
    if (int rc = sqlite3_bind_pointer(st->handle(), 1, &api, "fts5_api_ptr", nullptr);
        rc != SQLITE_OK) {
      return std::unexpected(conn.error(rc));
    }
    if (auto row = st->step(); !row) return std::unexpected(row.error());
  }
  if (api == nullptr || api->iVersion < 2) {
    return std::unexpected(sqlstore::StoreError::other("the full-text extension is missing"));
  }
  auto counts = std::make_unique<TokenCounts>(db, api);
  // On failure SQLite keeps nothing and calls nothing: the counts are ours.
  if (int rc = api->xCreateFunction(api, kRankFunction, counts.get(), &rank_row, &forget);
      rc != SQLITE_OK) {
    return std::unexpected(conn.error(rc));
  }
  TokenCounts* registered = counts.release();
  std::lock_guard lock(registry().mutex);
  registry().counts[db] = registered;
  return registered;
}

int count_token(void* counter, int, const char*, int, int, int) {
  ++*static_cast<std::size_t*>(counter);
  return SQLITE_OK;
}

}  // namespace

sqlstore::StoreResult<std::size_t> search_tokens(sqlstore::Connection& conn,
                                                 std::string_view text) {
  auto counts = rank_function(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  fts5_api* api = (*counts)->api();
  void* context = nullptr;
  fts5_tokenizer tokenizer{};
  if (int rc = api->xFindTokenizer(api, "unicode61", &context, &tokenizer); rc != SQLITE_OK) {
    return std::unexpected(conn.error(rc));
  }
  // The index's own tokenizer, as the schema declares it.
  const char* options[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* made = nullptr;
  if (int rc = tokenizer.xCreate(context, options, 2, &made); rc != SQLITE_OK) {
    return std::unexpected(conn.error(rc));
  }
  std::size_t tokens = 0;
  const int rc = tokenizer.xTokenize(made, &tokens, FTS5_TOKENIZE_QUERY, text.data(),
                                     static_cast<int>(text.size()), &count_token);
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK) return std::unexpected(conn.error(rc));
  return tokens;
}

sqlstore::StoreResult<std::vector<BlockHit>> best_blocks(sqlstore::Connection& conn,
                                                         std::string_view expression,
                                                         std::size_t limit) {
  auto counts = rank_function(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  (*counts)->refresh(conn);

  for (const bool rank_after_join : {false, true}) {
    Pass pass{*counts, limit, {}, {}, 0};
    auto st = conn.prepare_cached(pass_sql(rank_after_join));
    if (!st) return std::unexpected(std::move(st.error()));
    sqlstore::Statement& rows = **st;
    if (auto bound = rows.bind(1, expression); !bound) return std::unexpected(bound.error());
    if (int rc = sqlite3_bind_pointer(rows.handle(), 2, &pass, kPassPointer, nullptr);
        rc != SQLITE_OK) {
      return std::unexpected(conn.error(rc));
    }
    std::vector<std::pair<std::int64_t, BlockHit>> taken;
    for (;;) {
      auto row = rows.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      taken.emplace_back(
          rows.column_int64(0),
          BlockHit{rows.column_text(1).value_or(""), rows.column_text(2).value_or(""),
                   static_cast<std::uint32_t>(rows.column_int64(3)),
                   rows.column_text(4).value_or(""),
                   split_snippet(rows.column_view(5).value_or(""))});
    }
    const bool all_joined =
        taken.size() == pass.taken.size() &&
        std::equal(taken.begin(), taken.end(), pass.taken.begin(),
                   [](const auto& row, std::int64_t rowid) { return row.first == rowid; });
    if (!all_joined) {
      if (rank_after_join) {
        return std::unexpected(sqlstore::StoreError::other("search rows came back out of step"));
      }
      continue;
    }
    std::sort(pass.best.begin(), pass.best.end(), ahead);
    std::vector<BlockHit> hits;
    hits.reserve(pass.best.size());
    for (const Candidate& c : pass.best) hits.push_back(std::move(taken[c.taken].second));
    return hits;
  }
  return std::vector<BlockHit>{};  // not reached: the second form always answers
}

}  // namespace nolvi::kernel::cache_db
