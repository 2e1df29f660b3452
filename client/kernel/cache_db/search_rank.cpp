#include "client/kernel/cache_db/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "client/kernel/cache_db/kept.hpp"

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

// The ranking over one stretch of row ids: the index yields only the rows
// within it, so the rank function never sees another, and nothing is
// joined or snippeted (only the rows kept at the end are).
constexpr const char* kPartSql =
    "SELECT blocks_fts.rowid FROM blocks_fts WHERE blocks_fts MATCH ?1 "
    "AND blocks_fts.rowid >= ?3 AND blocks_fts.rowid <= ?4 AND nolvi_search_rank(blocks_fts, ?2)";

std::atomic<std::size_t> g_split_parts{
    std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kSearchSplitMaxParts)};
std::atomic<std::int64_t> g_split_from_docs{kSearchSplitFromDocs};
std::atomic<std::uint64_t> split_answers{0};
std::atomic<std::int64_t> g_merge_from_docs{kSearchMergeFromDocs};
std::atomic<std::uint64_t> merge_answers{0};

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

// The check of a search's term lists: for each block of the first term,
// its length and the last term that held it. The blocks are found through
// a bit a block id up to the first term's highest (`blocks`, all zero
// between searches) and the count of bits set before each word of it
// (`before`), so that the entries (`entries`, one a block of the first
// term, in id order) take memory in proportion to the rows the search
// reads rather than to the highest block id of the store.
struct GroupCheck {
  std::vector<std::uint64_t> blocks;
  std::vector<std::uint32_t> before;
  std::vector<std::uint32_t> entries;

  // The entry of a block, none when its bit is not set (the words past the
  // first term's highest block are all zero).
  [[gnu::always_inline]] std::uint32_t* find(std::uint32_t key) {
    const std::size_t word = key >> 6;
    if (word >= blocks.size()) return nullptr;
    const std::uint64_t bits = blocks[word];
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    if ((bits & bit) == 0) return nullptr;
    return &entries[before[word] + static_cast<std::uint32_t>(std::popcount(bits & (bit - 1)))];
  }
};

// The token count of every index row (what bm25 reads from the index one
// row at a time), by rowid, as of the store's state when it was read. A
// row missing here is asked of the index as bm25 asks it.
class TokenCounts {
 public:
  using TokenSink = int (*)(void*, int, const char*, int, int, int);

  TokenCounts(sqlite3* db, fts5_api* api) : db_(db), api_(api) {}
  TokenCounts(const TokenCounts&) = delete;
  TokenCounts& operator=(const TokenCounts&) = delete;
  ~TokenCounts() {
    if (tokenizer_ != nullptr) methods_.xDelete(tokenizer_);
  }
  sqlite3* db() const { return db_; }
  fts5_api* api() const { return api_; }

  // The rebuild's term rows, while one is open on the connection.
  BlockTerms::State* bulk_terms = nullptr;

  // The small in-memory index the snippets of kept rows are made on.
  std::optional<sqlstore::Connection> snippet_index;
  // Where the term lists are checked, kept so that a search neither maps
  // nor clears it whole.
  GroupCheck list_check;

  // Splits text with the index's own tokenizer, as the schema declares it,
  // made on first use and kept with the connection.
  int tokenize(int flags, std::string_view text, void* sink, TokenSink take) {
    if (tokenizer_ == nullptr) {
      void* context = nullptr;
      if (int rc = api_->xFindTokenizer(api_, "unicode61", &context, &methods_); rc != SQLITE_OK) {
        return rc;
      }
      const char* options[] = {"remove_diacritics", "2"};
      if (int rc = methods_.xCreate(context, options, 2, &tokenizer_); rc != SQLITE_OK) {
        tokenizer_ = nullptr;
        return rc;
      }
    }
    return methods_.xTokenize(tokenizer_, sink, flags, text.data(), static_cast<int>(text.size()),
                              take);
  }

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
    stamp_.reset();
    if (!stamp || !load(conn)) {
      ids_.clear();
      counts_.clear();
      return;
    }
    stamp_ = std::move(stamp);
  }

  // `hint` is the caller's place from its last look-up: rows come in
  // ascending rowid, mostly near the last one found. Several passes may
  // look up at once, each with its own hint.
  std::optional<int> find(std::int64_t rowid, std::size_t& hint) const {
    std::size_t i = hint;
    for (int step = 0; step < 8 && i < ids_.size() && ids_[i] < rowid; ++step) ++i;
    if (i >= ids_.size() || ids_[i] != rowid) {
      i = static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), rowid) -
                                   ids_.begin());
      if (i >= ids_.size() || ids_[i] != rowid) return std::nullopt;
    }
    hint = i;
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
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
  std::vector<std::int64_t> ids_;
  std::vector<std::uint32_t> counts_;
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

struct QueryStats;

// One run of the statement: the best rows so far and every row the rank
// function let through, bound to the statement as a pointer.
struct Pass {
  TokenCounts* counts = nullptr;
  std::size_t limit = 0;
  std::size_t hint = 0;             // where the last token count was found
  QueryStats* stats = nullptr;      // given, or none for the rank function's own
  std::vector<Candidate> best;      // a heap, the last of the best on top
  std::vector<std::int64_t> taken;  // rowids let through, in order
  std::uint64_t arrivals = 0;
  // Passes over stretches of one query share the lowest score any of them
  // has `limit` rows at least as good as: a row scoring worse is in no
  // answer, whichever stretch it is in. A row scoring the same may be
  // (stretches before that one come first), so it is offered.
  std::atomic<double>* bound = nullptr;

  bool offer(double score, std::int64_t rowid) {
    if (bound != nullptr && score > bound->load(std::memory_order_relaxed)) {
      ++arrivals;
      return false;
    }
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
    if (bound != nullptr && best.size() == limit) {
      const double last = best.front().score;
      double now = bound->load(std::memory_order_relaxed);
      while (last < now && !bound->compare_exchange_weak(now, last, std::memory_order_relaxed)) {
      }
    }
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

// bm25's arithmetic, shared by the pass and the term tables so that both
// give a row the same score to the last bit: one compiled copy each, never
// folded differently into its callers.
[[gnu::noinline]] double mean_length(std::int64_t rows, std::int64_t tokens) {
  return static_cast<double>(tokens) / static_cast<double>(rows);
}

[[gnu::noinline]] double phrase_idf(std::int64_t rows, std::int64_t hits) {
  // bm25's own formula and floor, operation for operation.
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// The value the pass orders by (lower is better): minus the row's bm25
// score, from each phrase's idf and frequency and the row's token count.
[[gnu::noinline]] double rank_value(const double* idf, const double* freq, std::size_t phrases,
                                    double length, double mean) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const double d = length;
  double score = 0.0;
  for (std::size_t i = 0; i < phrases; ++i) {
    const double f = freq[i];
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / mean)));
  }
  return -1.0 * score;
}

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
  out.mean_length = mean_length(rows, tokens);
  for (int i = 0; i < phrases; ++i) {
    std::int64_t hits = 0;
    if (int rc = api->xQueryPhrase(fts, i, &hits, &count_row); rc != SQLITE_OK) return rc;
    out.idf[static_cast<std::size_t>(i)] = phrase_idf(rows, hits);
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
  // Given weights serve only an expression of as many phrases; any other
  // is weighed by the function's own count.
  QueryStats* stats = pass->stats != nullptr && pass->stats->idf.size() ==
                                                    static_cast<std::size_t>(api->xPhraseCount(fts))
                          ? pass->stats
                          : static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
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

  int rc = SQLITE_OK;
  if (stats->freq.size() == 1) {
    // With one phrase every instance is of it: the count is its frequency.
    int instances = 0;
    rc = api->xInstCount(fts, &instances);
    stats->freq[0] = static_cast<double>(instances);
  } else {
    // Each phrase's instances counted from its own position list: the
    // instances bm25 counts, without merging the lists into one.
    for (std::size_t p = 0; rc == SQLITE_OK && p < stats->freq.size(); ++p) {
      Fts5PhraseIter it{};
      int column = 0;
      int offset = 0;
      int n = 0;
      rc = api->xPhraseFirst(fts, static_cast<int>(p), &it, &column, &offset);
      for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++n;
      stats->freq[p] = static_cast<double>(n);
    }
  }
  const std::int64_t rowid = api->xRowid(fts);
  int length = 0;
  if (rc == SQLITE_OK) {
    if (auto known = pass->counts->find(rowid, pass->hint)) {
      length = *known;
    } else {
      rc = api->xColumnSize(fts, -1, &length);
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);

  const double value = rank_value(stats->idf.data(), stats->freq.data(), stats->idf.size(),
                                  static_cast<double>(length), stats->mean_length);
  sqlite3_result_int(ctx, pass->offer(value, rowid) ? 1 : 0);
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

// The longest token the index keeps: longer ones are cut to it, in
// documents and in queries alike.
constexpr int kMaxTokenBytes = 32768;

// The tokens of one text, as the index counts them.
struct TextTokens {
  // Copied: the tokenizer writes each folded token over the one before.
  std::vector<std::string> tokens;  // cut as the index cuts them
  std::int64_t length = 0;          // the row's token count
};

int take_token(void* sink, int flags, const char* token, int size, int, int) {
  auto* out = static_cast<TextTokens*>(sink);
  if (size > kMaxTokenBytes) size = kMaxTokenBytes;
  // A token at the same position as the one before adds no length.
  if ((flags & FTS5_TOKEN_COLOCATED) == 0 || out->length == 0) ++out->length;
  out->tokens.emplace_back(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

// Each distinct token of a text with how often it occurs, in term order.
// The buffers are kept from text to text: a rebuild counts every block.
struct TermCounts {
  std::string bytes;                                       // every token, one after another
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each token's place in `bytes`
  std::vector<std::string_view> sorted;                    // the tokens, in order
  std::vector<std::pair<std::string_view, std::int64_t>> terms;
  std::int64_t length = 0;  // the row's token count
};

int take_term(void* sink, int flags, const char* token, int size, int, int) {
  auto* out = static_cast<TermCounts*>(sink);
  if (size > kMaxTokenBytes) size = kMaxTokenBytes;
  // A token at the same position as the one before adds no length.
  if ((flags & FTS5_TOKEN_COLOCATED) == 0 || out->length == 0) ++out->length;
  // Copied: the tokenizer writes each folded token over the one before.
  out->spans.emplace_back(out->bytes.size(), static_cast<std::size_t>(size));
  out->bytes.append(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

sqlstore::StoreResult<void> count_terms(sqlstore::Connection& conn, TokenCounts& state,
                                        std::string_view text, TermCounts& out) {
  out.bytes.clear();
  out.spans.clear();
  out.sorted.clear();
  out.terms.clear();
  out.length = 0;
  if (int rc = state.tokenize(FTS5_TOKENIZE_DOCUMENT, text, &out, &take_term); rc != SQLITE_OK) {
    return std::unexpected(conn.error(rc));
  }
  for (const auto& [at, size] : out.spans) out.sorted.emplace_back(out.bytes.data() + at, size);
  std::sort(out.sorted.begin(), out.sorted.end());
  for (const std::string_view token : out.sorted) {
    if (!out.terms.empty() && out.terms.back().first == token) {
      ++out.terms.back().second;
    } else {
      out.terms.emplace_back(token, 1);
    }
  }
  return {};
}

// --- The term rows and their runs ---------------------------------------
//
// The term tables' rows of one token, (freq, length, block_id) in that
// order, are stored in runs: a table row holds one row in its key columns
// and the rows after it in `rest`, each as its change from the row before
// (a varint tag, then what the tag says):
//
//   even tag 2d:      same freq and length, block_id + d
//   odd tag 2d+1:     same freq, length + d (d >= 1), then block_id
//   tag 1:            freq, length and block_id, each whole
//
// A run's `rest` is kept to about kRunBytes, so that its row stays on the
// table's page: the rows of a block of a common token go in a handful of
// runs instead of thousands of rows, each naming the token again.

constexpr std::size_t kRunBytes = 900;

struct TermEntry {
  std::int64_t freq = 0;
  std::int64_t length = 0;
  std::int64_t block = 0;
  friend auto operator<=>(const TermEntry&, const TermEntry&) = default;
};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const unsigned char byte = *p++;
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// `e` after `prev` (e > prev) as its change from it.
void put_entry(std::string& out, const TermEntry& prev, const TermEntry& e) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 62;
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  if (e.freq == prev.freq && e.length == prev.length && u(e.block) - u(prev.block) < kHalf) {
    put_varint(out, (u(e.block) - u(prev.block)) << 1);
  } else if (e.freq == prev.freq && e.length > prev.length &&
             u(e.length) - u(prev.length) < kHalf) {
    put_varint(out, ((u(e.length) - u(prev.length)) << 1) | 1);
    put_varint(out, u(e.block));
  } else {
    put_varint(out, 1);
    put_varint(out, u(e.freq));
    put_varint(out, u(e.length));
    put_varint(out, u(e.block));
  }
}

// The run row after `e` (the row before it) read from `p` into `e`; false
// when the bytes are cut short or the row is not after the one before.
bool next_run_row(const unsigned char*& p, const unsigned char* end, TermEntry& e) {
  const TermEntry prev = e;
  std::uint64_t tag = 0;
  if (!get_varint(p, end, tag) || tag == 0) return false;
  std::uint64_t v = 0;
  if ((tag & 1) == 0) {
    e.block = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.block) + (tag >> 1));
  } else if (tag > 1) {
    e.length = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.length) + (tag >> 1));
    if (!get_varint(p, end, v)) return false;
    e.block = static_cast<std::int64_t>(v);
  } else {
    for (std::int64_t* field : {&e.freq, &e.length, &e.block}) {
      if (!get_varint(p, end, v)) return false;
      *field = static_cast<std::int64_t>(v);
    }
  }
  return prev < e;
}

// Hands each of the run's rows to `take`, its first from the key columns;
// false when `rest` is not a run this program wrote (cut short, or rows
// out of order), or when `take` refuses a row.
template <class Take>
bool each_run_row(const TermEntry& first, std::string_view rest, Take&& take) {
  TermEntry e = first;
  if (!take(e)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
  const auto* end = p + rest.size();
  while (p < end) {
    if (!next_run_row(p, end, e) || !take(e)) return false;
  }
  return true;
}

// The run's rows, its first from the key columns; false when `rest` is
// not a run this program wrote.
bool decode_run(const TermEntry& first, std::string_view rest, std::vector<TermEntry>& out) {
  out.clear();
  return each_run_row(first, rest, [&](const TermEntry& e) {
    out.push_back(e);
    return true;
  });
}

// A blob column's bytes, as long as the statement stays on its row.
std::string_view column_bytes(sqlite3_stmt* st, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(st, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(st, column))};
}

sqlstore::StoreError damaged_run(std::string_view term) {
  return sqlstore::corrupt_store_error("a run of the term table of '" +
                                       std::string(term.substr(0, 64)) + "' does not read");
}

// One table row: its first row and the rest packed.
struct Run {
  TermEntry first;
  std::string rest;
};

// `entries` (ascending) in runs of about `fill` bytes each, none above
// kRunBytes.
std::vector<Run> pack_runs(std::span<const TermEntry> entries, std::size_t fill) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (runs.empty() || runs.back().rest.size() >= fill) {
      runs.push_back(Run{entries[i], {}});
      continue;
    }
    const std::size_t before = runs.back().rest.size();
    put_entry(runs.back().rest, entries[i - 1], entries[i]);
    if (runs.back().rest.size() > kRunBytes) {
      runs.back().rest.resize(before);
      runs.push_back(Run{entries[i], {}});
    }
  }
  return runs;
}

// The bytes `entries` take packed as one run.
std::size_t packed_bytes(std::span<const TermEntry> entries) {
  std::string out;
  for (std::size_t i = 1; i < entries.size(); ++i) put_entry(out, entries[i - 1], entries[i]);
  return out.size();
}

sqlstore::StoreResult<void> insert_runs(sqlstore::Connection& conn, std::string_view term,
                                        std::span<const Run> runs) {
  auto st = conn.prepare_cached(
      "INSERT INTO term_runs (term, freq, length, block_id, rest) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return std::unexpected(std::move(st.error()));
  for (const Run& run : runs) {
    if (auto r = (*st)->bind(1, term); !r) return r;
    if (auto r = (*st)->bind(2, run.first.freq); !r) return r;
    if (auto r = (*st)->bind(3, run.first.length); !r) return r;
    if (auto r = (*st)->bind(4, run.first.block); !r) return r;
    if (auto r = (*st)->bind_blob(
            5, std::span(reinterpret_cast<const std::uint8_t*>(run.rest.data()), run.rest.size()));
        !r) {
      return r;
    }
    if (auto r = (*st)->run(); !r) return r;
    if (auto r = (*st)->reset(); !r) return r;
  }
  return {};
}

// The run that holds a row (the last one starting at or before it), and
// the run after one.
constexpr std::string_view kRunAtOrBefore =
    "SELECT freq, length, block_id, rest FROM term_runs WHERE term = ?1 "
    "AND (freq, length, block_id) <= (?2, ?3, ?4) "
    "ORDER BY freq DESC, length DESC, block_id DESC LIMIT 1";
constexpr std::string_view kRunAfter =
    "SELECT freq, length, block_id, rest FROM term_runs WHERE term = ?1 "
    "AND (freq, length, block_id) > (?2, ?3, ?4) ORDER BY freq, length, block_id LIMIT 1";

// The run `sql` finds from `key`, or none.
sqlstore::StoreResult<std::optional<Run>> read_run(sqlstore::Connection& conn, std::string_view sql,
                                                   std::string_view term, const TermEntry& key) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind(1, term); !r) return std::unexpected(r.error());
  if (auto r = (*st)->bind(2, key.freq); !r) return std::unexpected(r.error());
  if (auto r = (*st)->bind(3, key.length); !r) return std::unexpected(r.error());
  if (auto r = (*st)->bind(4, key.block); !r) return std::unexpected(r.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Run>{};
  return std::optional<Run>(
      Run{TermEntry{(*st)->column_int64(0), (*st)->column_int64(1), (*st)->column_int64(2)},
          std::string(column_bytes((*st)->handle(), 3))});
}

// A token's rows read in order from its runs, from any row on: one run
// decoded at a time, the next looked up when the walk leaves it.
class RunCursor {
 public:
  RunCursor(sqlstore::Connection& conn, std::string term) : conn_(&conn), term_(std::move(term)) {}

  // The first row at or after `at`, or none.
  sqlstore::StoreResult<std::optional<TermEntry>> seek(const TermEntry& at) {
    if (run_.empty() || at < run_.front() || run_.back() < at) {
      // The run that holds `at`: the last one starting at or before it.
      auto found = load(kRunAtOrBefore, at);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) {
        // Every run starts after it: the token's first.
        auto first = load(kRunAfter, TermEntry{INT64_MIN, INT64_MIN, INT64_MIN});
        if (!first) return std::unexpected(std::move(first.error()));
        if (!*first) return std::optional<TermEntry>{};
        at_ = 0;
        return run_[0];
      }
    }
    at_ = static_cast<std::size_t>(std::lower_bound(run_.begin(), run_.end(), at) - run_.begin());
    if (at_ < run_.size()) return run_[at_];
    return next_run();
  }

  // The row after the one last given, or none.
  sqlstore::StoreResult<std::optional<TermEntry>> next() {
    if (run_.empty()) return std::optional<TermEntry>{};
    if (++at_ < run_.size()) return run_[at_];
    return next_run();
  }

 private:
  sqlstore::StoreResult<std::optional<TermEntry>> next_run() {
    auto found = load(kRunAfter, run_.front());
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      at_ = run_.size();
      return std::optional<TermEntry>{};
    }
    at_ = 0;
    return run_[0];
  }

  // Reads the run `sql` finds from `key` into run_; false (run_ left
  // empty) when there is none.
  sqlstore::StoreResult<bool> load(std::string_view sql, const TermEntry& key) {
    run_.clear();
    at_ = 0;
    auto run = read_run(*conn_, sql, term_, key);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!*run) return false;
    if (!decode_run((*run)->first, (*run)->rest, run_)) {
      run_.clear();
      return std::unexpected(damaged_run(term_));
    }
    return true;
  }

  sqlstore::Connection* conn_;
  std::string term_;
  std::vector<TermEntry> run_;  // the run at hand, decoded
  std::size_t at_ = 0;          // the row last given in it
};

// --- The best rows from the term tables ---------------------------------
//
// With one token a word, and a last word whose prefix names one indexed
// term, a row's bm25 score depends on nothing but each word's frequency in
// the row and the row's token count. The rows of a term are kept in the
// order (term, freq, length, block_id), so the rows of one frequency come
// shortest first, and rows sharing every frequency and the length share
// their score. Those groups are visited best first, each read by block id,
// until the groups left score below the last row kept: the rows kept are
// the pass's, in its order (score, then row id), without a look at the
// rest. Any other query, or a walk grown past its budget, is left to the
// pass.

// Rows read and seeks made before the walk gives up to the pass.
constexpr std::size_t kTermWalkBudget = 20'000;
// One word only. The walk gives two words' rows exactly as well, but
// groups of middling counts (both words twice in a six-word block) hold
// thousands of rows a word with few in common: on a large vault it reads
// more than the pass ranks.
constexpr std::size_t kTermWalkMaxWords = 1;

struct QueryTerm {
  std::string text;
  std::int64_t docs = 0;
  std::vector<std::int64_t> freqs;  // ascending
};

// One group: a frequency for each term and a length all of them reach.
struct Group {
  std::vector<std::int64_t> freqs;
  std::int64_t length = 0;
  double value = 0;  // the pass's rank value of every row of the group
};

struct GroupAfter {
  bool operator()(const Group& a, const Group& b) const { return a.value > b.value; }
};

// The bound just past every text that starts with `prefix`, or nothing
// when there is none.
std::optional<std::string> prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (end.empty()) return std::nullopt;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// Offers a row to the best `limit` so far, by value then id: a heap whose
// top is the last of them. Whether the row was kept.
bool keep_best(std::vector<std::pair<double, std::int64_t>>& kept, std::size_t limit,
               std::pair<double, std::int64_t> row) {
  if (kept.size() < limit) {
    kept.push_back(row);
    std::push_heap(kept.begin(), kept.end());
    return true;
  }
  if (kept.empty() || !(row < kept.front())) return false;
  std::pop_heap(kept.begin(), kept.end());
  kept.back() = row;
  std::push_heap(kept.begin(), kept.end());
  return true;
}

// The ids of the rows kept, best first.
std::vector<std::int64_t> kept_ids(std::vector<std::pair<double, std::int64_t>>& kept) {
  std::sort(kept.begin(), kept.end());
  std::vector<std::int64_t> ids;
  ids.reserve(kept.size());
  for (const auto& [value, id] : kept) ids.push_back(id);
  return ids;
}

class TermWalk {
 public:
  TermWalk(sqlstore::Connection& conn, std::vector<QueryTerm> terms, std::vector<double> idf,
           double mean, std::size_t limit)
      : terms_(std::move(terms)), idf_(std::move(idf)), mean_(mean), limit_(limit) {
    for (const QueryTerm& term : terms_) runs_.emplace_back(conn, term.text);
  }

  // The block ids kept, best first; nothing when the budget ran out.
  sqlstore::StoreResult<std::optional<std::vector<std::int64_t>>> run() {
    std::priority_queue<Group, std::vector<Group>, GroupAfter> groups;
    // Every combination of the terms' frequencies, at its shortest length.
    std::vector<std::int64_t> freqs(terms_.size(), 0);
    std::vector<std::size_t> at(terms_.size(), 0);
    for (;;) {
      for (std::size_t i = 0; i < terms_.size(); ++i) freqs[i] = terms_[i].freqs[at[i]];
      auto first = settle(Group{freqs, 0, 0});
      if (!first) return std::unexpected(std::move(first.error()));
      if (*first) groups.push(std::move(**first));
      if (spent_ > kTermWalkBudget) return std::optional<std::vector<std::int64_t>>{};
      std::size_t i = 0;
      while (i < terms_.size() && ++at[i] == terms_[i].freqs.size()) at[i++] = 0;
      if (i == terms_.size()) break;
    }
    while (!groups.empty()) {
      Group group = groups.top();
      groups.pop();
      if (kept_.size() >= limit_ && group.value > kept_.front().first) break;
      if (auto read = read_group(group); !read) return std::unexpected(std::move(read.error()));
      ++group.length;
      auto next = settle(std::move(group));
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next) groups.push(std::move(**next));
      if (spent_ > kTermWalkBudget) return std::optional<std::vector<std::int64_t>>{};
    }
    return std::optional<std::vector<std::int64_t>>(kept_ids(kept_));
  }

 private:
  // The shortest length from group.length on that every term's rows of
  // its frequency reach, with the group's value; nothing when there is none.
  sqlstore::StoreResult<std::optional<Group>> settle(Group group) {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t i = 0; i < terms_.size(); ++i) {
        ++spent_;
        auto row = runs_[i].seek(TermEntry{group.freqs[i], group.length, INT64_MIN});
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row || (*row)->freq != group.freqs[i]) return std::optional<Group>{};
        if ((*row)->length != group.length) {
          group.length = (*row)->length;
          moved = true;
        }
      }
    }
    std::vector<double> freq(group.freqs.begin(), group.freqs.end());
    group.value =
        rank_value(idf_.data(), freq.data(), freq.size(), static_cast<double>(group.length), mean_);
    return std::optional<Group>(std::move(group));
  }

  // Offers the group's rows, by block id, until one is not kept: every
  // later one has the same value and a higher id. With two terms, the ids
  // both runs hold: a run that falls behind steps a few rows, then seeks.
  sqlstore::StoreResult<void> read_group(const Group& group) {
    std::vector<std::int64_t> heads(runs_.size(), 0);
    // A row of the group, or the end of it.
    auto take =
        [&](std::size_t i,
            sqlstore::StoreResult<std::optional<TermEntry>> row) -> sqlstore::StoreResult<bool> {
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row || (*row)->freq != group.freqs[i] || (*row)->length != group.length) return false;
      heads[i] = (*row)->block;
      return true;
    };
    auto advance = [&](std::size_t i) {
      ++spent_;
      return take(i, runs_[i].next());
    };
    auto seek = [&](std::size_t i, std::int64_t from) {
      ++spent_;
      return take(i, runs_[i].seek(TermEntry{group.freqs[i], group.length, from}));
    };
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      auto more = seek(i, INT64_MIN);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    constexpr int kStepsBeforeSeek = 4;
    for (;;) {
      if (spent_ > kTermWalkBudget) return {};
      const std::int64_t top = *std::max_element(heads.begin(), heads.end());
      bool all = true;
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        for (int steps = 0; heads[i] < top; ++steps) {
          auto more = steps < kStepsBeforeSeek ? advance(i) : seek(i, top);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
        }
        if (heads[i] != top) all = false;
      }
      if (!all) continue;
      if (!offer(group.value, top)) return {};
      auto more = advance(0);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }

  // Keeps the row when it is among the best `limit` so far: a heap whose
  // top is the last of them.
  bool offer(double value, std::int64_t id) { return keep_best(kept_, limit_, {value, id}); }

  std::vector<QueryTerm> terms_;
  std::vector<RunCursor> runs_;  // one a term
  std::vector<double> idf_;
  double mean_;
  std::size_t limit_;
  std::size_t spent_ = 0;
  std::vector<std::pair<double, std::int64_t>> kept_;  // a heap, the last kept on top
};

// The index's row count and token count, from its totals record: a count
// of rows, then one of tokens a column (one column here).
sqlstore::StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> index_totals(
    sqlstore::Connection& conn) {
  using Totals = std::optional<std::pair<std::int64_t, std::int64_t>>;
  auto st = conn.prepare_cached("SELECT block FROM blocks_fts_data WHERE id = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Totals{};
  sqlite3_stmt* raw = (*st)->handle();
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
  if (bytes == nullptr) return Totals{};
  std::uint64_t rows = 0;
  std::uint64_t tokens = 0;
  const std::size_t first = read_varint(bytes, size, rows);
  if (first == 0) return Totals{};
  const std::size_t second = read_varint(bytes + first, size - first, tokens);
  if (second == 0 || first + second != size || rows > INT64_MAX || tokens > INT64_MAX) {
    return Totals{};
  }
  return Totals(std::pair{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)});
}

using TermAnswer = sqlstore::StoreResult<std::optional<std::vector<BlockHit>>>;

// What the term tables say of a query's words: each word as the one
// indexed term it names (the last word by its prefix), or why they can't.
struct NamedTerms {
  enum class Shape { Named, NotOne, Missing };
  Shape shape = Shape::NotOne;  // NotOne: a word of several tokens, or a
                                // prefix of several terms; Missing: a word
                                // no row holds
  std::vector<QueryTerm> terms;
};

sqlstore::StoreResult<NamedTerms> name_terms(sqlstore::Connection& conn, TokenCounts& state,
                                             std::span<const std::string_view> words) {
  NamedTerms named;
  for (std::size_t w = 0; w < words.size(); ++w) {
    TextTokens split;
    if (int rc =
            state.tokenize(FTS5_TOKENIZE_QUERY | (w + 1 == words.size() ? FTS5_TOKENIZE_PREFIX : 0),
                           words[w], &split, &take_token);
        rc != SQLITE_OK) {
      return std::unexpected(conn.error(rc));
    }
    if (split.tokens.size() != 1) return NamedTerms{};
    const std::string token(split.tokens.front());
    const bool prefix = w + 1 == words.size();
    const std::optional<std::string> end = prefix ? prefix_end(token) : std::nullopt;
    if (prefix && !end) return NamedTerms{};
    auto st = conn.prepare_cached(
        prefix ? "SELECT term, docs FROM term_docs WHERE term >= ?1 AND term < ?2 AND docs > 0 "
                 "LIMIT 2"
               : "SELECT term, docs FROM term_docs WHERE term = ?1 AND docs > 0");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, std::string_view(token)); !r) return std::unexpected(r.error());
    if (prefix) {
      if (auto r = (*st)->bind(2, std::string_view(*end)); !r) return std::unexpected(r.error());
    }
    QueryTerm term;
    int found = 0;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (++found > 1) return NamedTerms{};  // a prefix of several terms
      term.text = (*st)->column_text(0).value_or("");
      term.docs = (*st)->column_int64(1);
    }
    if (found == 0) return NamedTerms{NamedTerms::Shape::Missing, {}};
    named.terms.push_back(std::move(term));
  }
  named.shape = NamedTerms::Shape::Named;
  return named;
}

// The full-text expression matching each term as itself: the same rows
// and the same instances as the query's own expression when the terms are
// the ones its words name, without a prefix the engine would expand on
// every look-up by merging its terms' whole lists.
std::string exact_expression(std::span<const QueryTerm> terms) {
  std::vector<std::string_view> texts;
  texts.reserve(terms.size());
  for (const QueryTerm& term : terms) texts.push_back(term.text);
  return quoted_phrases(texts);
}

// The snippets of rows a search keeps are made by the engine's own
// snippet() on a small index that holds those rows' texts alone, in
// memory beside the connection. snippet() reads nothing but the row's text
// and the query's instances in it, which the same tokenizer finds the same
// in a few texts as in the whole index; a look-up of one row in the whole
// index instead walks each term's long list of rows to it, for every row.
// The tokenizer is the one the store's index declares.
constexpr std::string_view kSnippetIndexSchema =
    "CREATE TABLE texts (id INTEGER PRIMARY KEY, content TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE texts_fts USING fts5(content, content='texts', content_rowid='id', "
    "tokenize='unicode61 remove_diacritics 2');";

// Each text's snippet for the full-text expression, in the texts' order;
// nothing when a text does not match it.
sqlstore::StoreResult<std::optional<std::vector<std::string>>> snippets_of(
    TokenCounts& state, const std::string& expression, std::span<const std::string> texts) {
  using Snippets = std::optional<std::vector<std::string>>;
  if (!state.snippet_index) {
    auto opened = sqlstore::Connection::open_in_memory();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto made = opened->exec(kSnippetIndexSchema); !made) return std::unexpected(made.error());
    state.snippet_index = std::move(*opened);
  }
  sqlstore::Connection& index = *state.snippet_index;
  // What an earlier search left is cleared first; nothing of it is kept.
  auto held = sqlstore::Transaction::begin(index);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto r = index.exec("DELETE FROM texts"); !r) return std::unexpected(r.error());
  {
    auto st = index.prepare_cached("INSERT INTO texts (id, content) VALUES (?1, ?2)");
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (auto r = (*st)->reset(); !r) return std::unexpected(r.error());
      if (auto r = (*st)->bind(1, static_cast<std::int64_t>(i)); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = (*st)->bind(2, std::string_view(texts[i])); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = (*st)->step(); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = index.exec("INSERT INTO texts_fts (texts_fts) VALUES ('rebuild')"); !r) {
    return std::unexpected(r.error());
  }
  std::vector<std::string> out(texts.size());
  std::vector<bool> matched(texts.size(), false);
  {
    auto st = index.prepare_cached(
        "SELECT rowid, snippet(texts_fts, 0, char(57344), char(57345), '\u2026', 12) "
        "FROM texts_fts WHERE texts_fts MATCH ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, std::string_view(expression)); !r) {
      return std::unexpected(r.error());
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::int64_t i = (*st)->column_int64(0);
      if (i < 0 || static_cast<std::size_t>(i) >= texts.size()) return Snippets{};
      out[static_cast<std::size_t>(i)] = (*st)->column_text(1).value_or("");
      matched[static_cast<std::size_t>(i)] = true;
    }
  }
  if (std::find(matched.begin(), matched.end(), false) != matched.end()) return Snippets{};
  if (auto r = held->commit(); !r) return std::unexpected(r.error());
  return Snippets(std::move(out));
}

// The rows kept, best first, joined to their page, each with the snippet
// the pass would give it; nothing when a row has lost its block or page
// (only the pass that ranks after the join knows to leave such a row out),
// or when its text does not hold the terms.
TermAnswer join_kept(sqlstore::Connection& conn, TokenCounts& state, const std::string& expression,
                     std::span<const std::int64_t> ids) {
  using Kept = std::optional<std::vector<BlockHit>>;
  auto st = conn.prepare_cached(
      "SELECT p.rel_path, p.title, b.seq, b.block_type, b.content "
      "FROM blocks b CROSS JOIN pages p ON p.id = b.page_id WHERE b.id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<BlockHit> hits;
  std::vector<std::string> texts;
  hits.reserve(ids.size());
  texts.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (auto r = (*st)->reset(); !r) return std::unexpected(r.error());
    if (auto r = (*st)->bind(1, id); !r) return std::unexpected(r.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Kept{};
    sqlstore::Statement& rows_st = **st;
    std::optional<std::string> text = rows_st.column_text(4);
    if (!text) return Kept{};
    hits.push_back(BlockHit{rows_st.column_text(0).value_or(""),
                            rows_st.column_text(1).value_or(""),
                            static_cast<std::uint32_t>(rows_st.column_int64(2)),
                            rows_st.column_text(3).value_or(""),
                            {}});
    texts.push_back(std::move(*text));
  }
  // The small index failing (out of memory) is no answer of the store's:
  // the pass answers.
  auto snippets = snippets_of(state, expression, texts);
  if (!snippets || !*snippets) return Kept{};
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].snippet = split_snippet((**snippets)[i]);
  return Kept(std::move(hits));
}

// What the rank function would work out first for the named terms, from
// the index's totals and the term tables' block counts: each term's blocks
// are the rows its phrase matches. Nothing when the totals can't be read
// or the tables and the index disagree.
sqlstore::StoreResult<std::optional<QueryStats>> named_stats(sqlstore::Connection& conn,
                                                             const NamedTerms& named) {
  auto totals = index_totals(conn);
  if (!totals) return std::unexpected(std::move(totals.error()));
  if (!*totals || (*totals)->first <= 0) return std::optional<QueryStats>{};
  const auto [rows, tokens] = **totals;
  QueryStats stats;
  stats.mean_length = mean_length(rows, tokens);
  for (const QueryTerm& term : named.terms) {
    if (term.docs > rows) return std::optional<QueryStats>{};
    stats.idf.push_back(phrase_idf(rows, term.docs));
  }
  stats.freq.assign(stats.idf.size(), 0.0);
  return std::optional<QueryStats>(std::move(stats));
}

// The best rows of a query of `words` words, which `named` says what the
// term tables make of.
TermAnswer from_terms(sqlstore::Connection& conn, TokenCounts& state, std::size_t words,
                      const NamedTerms& named, std::size_t limit) {
  const TermAnswer pass = std::optional<std::vector<BlockHit>>{};
  const TermAnswer none = std::optional<std::vector<BlockHit>>(std::vector<BlockHit>{});
  if (words == 0 || words > kTermWalkMaxWords || limit == 0) return pass;
  if (named.shape == NamedTerms::Shape::NotOne) return pass;
  if (named.shape == NamedTerms::Shape::Missing) return none;
  std::vector<QueryTerm> terms = named.terms;

  auto stats = named_stats(conn, named);
  if (!stats) return std::unexpected(std::move(stats.error()));
  if (!*stats) return pass;
  for (QueryTerm& term : terms) {
    // Each frequency the token's rows hold, from the first row past the
    // one before.
    RunCursor rows(conn, term.text);
    for (std::int64_t after = 0; after < INT64_MAX;) {
      auto row = rows.seek(TermEntry{after + 1, INT64_MIN, INT64_MIN});
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      after = (*row)->freq;
      term.freqs.push_back(after);
      if (term.freqs.size() > 64) return pass;
    }
    if (term.freqs.empty()) return pass;
  }
  const std::string exact = exact_expression(terms);
  TermWalk walk(conn, std::move(terms), std::move((*stats)->idf), (*stats)->mean_length, limit);
  auto ids = walk.run();
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!*ids) return pass;
  return join_kept(conn, state, exact, **ids);
}

// --- The best rows of common terms, from their whole lists -------------
//
// When every term of a query is in a good part of the index, the pass
// spends its time in the engine, merging long lists with their positions
// and ranking each row through the extension's calls. The term tables hold
// the same rows with what the score needs (each term's count in the row
// and the row's length): each term's rows are read whole, and met by block
// a window of ids at a time; every block in all of them is scored with
// bm25's arithmetic and the best kept, by score then row id, the pass's
// order. Only the rows kept are joined and snippeted.

// A term's rows as the tables keep them: groups of one count and length,
// each its blocks in ascending order.
struct TermList {
  struct Group {
    std::uint32_t freq = 0;
    std::uint32_t length = 0;
    std::size_t begin = 0;  // its blocks in `keys`
    std::size_t end = 0;
    std::size_t at = 0;  // the merge's place in it
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> keys;  // block ids
  std::uint32_t max_key = 0;
};

// Every row of a term (in `docs` blocks, as its count says); false when a
// count or a block id does not fit in 32 bits (the pass then answers),
// the store's damage when a run does not read.
sqlstore::StoreResult<bool> read_term_list(sqlstore::Connection& conn, const QueryTerm& term,
                                           TermList& list) {
  auto st = conn.prepare_cached(
      "SELECT freq, length, block_id, rest FROM term_runs WHERE term = ?1 "
      "ORDER BY freq, length, block_id");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind(1, std::string_view(term.text)); !r) return std::unexpected(r.error());
  // Room for the rows the term's count says, within reason: a count is
  // no promise.
  list.keys.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(term.docs, 0, 1 << 24)));
  bool fits = true;
  // A row the list can't hold ends the read; the pass answers.
  auto take = [&](const TermEntry& e) {
    if (e.freq < 1 || e.freq > INT32_MAX || e.length < 0 || e.length > INT32_MAX || e.block < 0 ||
        e.block > UINT32_MAX) {
      return fits = false;
    }
    const auto freq = static_cast<std::uint32_t>(e.freq);
    const auto length = static_cast<std::uint32_t>(e.length);
    if (list.groups.empty() || list.groups.back().freq != freq ||
        list.groups.back().length != length) {
      list.groups.push_back({freq, length, list.keys.size(), list.keys.size(), list.keys.size()});
    } else if (static_cast<std::uint32_t>(e.block) <= list.keys.back()) {
      // Runs of one count and length that overlap: the merge walks each
      // group in ascending order and places a block by its distance from
      // the window's start, so the pass answers instead.
      return fits = false;
    }
    list.keys.push_back(static_cast<std::uint32_t>(e.block));
    list.max_key = std::max(list.max_key, list.keys.back());
    list.groups.back().end = list.keys.size();
    return true;
  };
  // Each run as `each_run_row` reads it, the common row read in place: a
  // one-byte step to the next block of the same count and length, which
  // goes into the group the row before it is in.
  auto read_run = [&](TermEntry e, std::string_view rest) {
    if (!take(e)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const auto* end = p + rest.size();
    while (p < end) {
      const unsigned char step = *p;
      if (step != 0 && (step & 0x81) == 0) {
        const std::uint64_t block = static_cast<std::uint64_t>(e.block) + (step >> 1);
        if (block <= UINT32_MAX) {
          ++p;
          e.block = static_cast<std::int64_t>(block);
          list.keys.push_back(static_cast<std::uint32_t>(block));
          list.max_key = std::max(list.max_key, list.keys.back());
          list.groups.back().end = list.keys.size();
          continue;
        }
      }
      if (!next_run_row(p, end, e) || !take(e)) return false;
    }
    return true;
  };
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const TermEntry first{(*st)->column_int64(0), (*st)->column_int64(1), (*st)->column_int64(2)};
    if (!read_run(first, column_bytes((*st)->handle(), 3))) {
      if (!fits) return false;
      return std::unexpected(damaged_run(term.text));
    }
  }
  return true;
}

// The ids a window of the merge spans: its slots stay in the heap's
// reused memory.
constexpr std::uint32_t kMergeWindow = 1 << 15;

// The best rows of common terms by their groups. Every block of one group
// of a term has the same count of it and the same length, so the blocks
// that hold the terms with counts (f1..fn) and length L are those common
// to one group of each term, and all of them score alike. Those
// combinations are visited best first, the blocks common to a
// combination's groups met by ascending id, until the combinations left
// score below the last row kept: the rows kept are the merge's, in its
// order, without a look at the rest. Before, the lists are checked as the
// merge checks them, in one table by block id: a block twice in a term's
// rows, or with a length another term's rows do not give it, leaves the
// answer to the pass.
enum class ByGroups : std::uint8_t { Answered, Pass, Merge };

// Combinations and ids past which the merge answers instead.
constexpr std::size_t kMaxGroupCombinations = 4096;
constexpr std::uint32_t kMaxGroupTableKey = std::uint32_t{1} << 23;

// The check of the lists before their groups are merged: each block's
// length (plus one) and the last term that held it (plus one), from the
// first term's rows. Their bits are set first (a block met twice ends the
// check there), then counted, then each entry written; the bits are
// cleared again however the check ends. What it refuses the lists for, or
// none when they pass.
[[gnu::always_inline]] inline std::optional<ByGroups> check_lists(
    std::span<const std::shared_ptr<const TermList>> lists, GroupCheck& check) {
  const std::size_t n = lists.size();
  const TermList& first = *lists[0];
  const std::size_t words = first.keys.empty() ? 0 : (first.max_key >> 6) + 1;
  if (check.blocks.size() < words) check.blocks.resize(words, 0);
  struct Clear {
    std::vector<std::uint64_t>& blocks;
    std::size_t words;
    ~Clear() { std::fill_n(blocks.begin(), words, std::uint64_t{0}); }
  } clear{check.blocks, words};
  for (const TermList::Group& g : first.groups) {
    if (g.length >= (std::uint32_t{1} << 23)) return ByGroups::Merge;
    for (std::size_t k = g.begin; k < g.end; ++k) {
      const std::uint32_t key = first.keys[k];
      std::uint64_t& word = check.blocks[key >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (key & 63);
      if ((word & bit) != 0) return ByGroups::Pass;  // the block twice
      word |= bit;
    }
  }
  if (check.before.size() < words) check.before.resize(words);
  std::uint32_t set = 0;
  for (std::size_t w = 0; w < words; ++w) {
    check.before[w] = set;
    set += static_cast<std::uint32_t>(std::popcount(check.blocks[w]));
  }
  if (check.entries.size() < set) check.entries.resize(set);
  for (const TermList::Group& g : first.groups) {
    for (std::size_t k = g.begin; k < g.end; ++k) {
      *check.find(first.keys[k]) = ((g.length + 1) << 8) | 1;
    }
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto mine = static_cast<std::uint32_t>(i + 1);
    for (const TermList::Group& g : lists[i]->groups) {
      if (g.length >= (std::uint32_t{1} << 23)) return ByGroups::Merge;
      for (std::size_t k = g.begin; k < g.end; ++k) {
        std::uint32_t* m = check.find(lists[i]->keys[k]);
        if (m == nullptr) continue;  // not the first term's: no combination holds it
        if ((*m & 0xff) == mine || (*m >> 8) != g.length + 1) return ByGroups::Pass;
        *m = (*m & ~std::uint32_t{0xff}) | mine;
      }
    }
  }
  return std::nullopt;
}

std::optional<ByGroups> check_lists_plain(std::span<const std::shared_ptr<const TermList>> lists,
                                          GroupCheck& check) {
  return check_lists(lists, check);
}

#if defined(__x86_64__)
// The check counts the bits of a word many times a block: where the
// processor has an instruction for it, the check is built to use it.
__attribute__((target("popcnt"))) std::optional<ByGroups> check_lists_popcnt(
    std::span<const std::shared_ptr<const TermList>> lists, GroupCheck& check) {
  return check_lists(lists, check);
}
bool has_popcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}
#endif

// The check through the variant this processor runs best.
std::optional<ByGroups> check_lists_here(std::span<const std::shared_ptr<const TermList>> lists,
                                         GroupCheck& check) {
#if defined(__x86_64__)
  if (has_popcnt()) return check_lists_popcnt(lists, check);
#endif
  return check_lists_plain(lists, check);
}

ByGroups best_by_groups(std::span<const std::shared_ptr<const TermList>> lists,
                        const QueryStats& stats, std::size_t limit, GroupCheck& check,
                        std::vector<std::pair<double, std::int64_t>>& kept) {
  const std::size_t n = lists.size();
  if (n > 0xfe) return ByGroups::Merge;
  std::uint32_t max_key = 0;
  for (const auto& list : lists) max_key = std::max(max_key, list->max_key);
  if (max_key >= kMaxGroupTableKey) return ByGroups::Merge;

  // The combinations of one group a term sharing a length, with their value.
  struct Combination {
    double value;
    std::vector<const TermList::Group*> groups;
  };
  std::vector<Combination> combinations;
  {
    std::vector<const TermList::Group*> chosen(n);
    std::vector<double> freq(n);
    // Term by term, each group of the length the first term's group has.
    auto choose = [&](auto& self, std::size_t i, std::uint32_t length) -> bool {
      if (i == n) {
        if (combinations.size() == kMaxGroupCombinations) return false;
        for (std::size_t t = 0; t < n; ++t) freq[t] = static_cast<double>(chosen[t]->freq);
        combinations.push_back({rank_value(stats.idf.data(), freq.data(), n,
                                           static_cast<double>(length), stats.mean_length),
                                chosen});
        return true;
      }
      for (const TermList::Group& g : lists[i]->groups) {
        if (i > 0 && g.length != length) continue;
        chosen[i] = &g;
        if (!self(self, i + 1, g.length)) return false;
      }
      return true;
    };
    if (!choose(choose, 0, 0)) return ByGroups::Merge;
  }

  if (auto refused = check_lists_here(lists, check)) {
    return *refused;
  }

  std::stable_sort(combinations.begin(), combinations.end(),
                   [](const Combination& a, const Combination& b) { return a.value < b.value; });
  std::vector<std::size_t> at(n);
  for (const Combination& c : combinations) {
    if (kept.size() >= limit && c.value > kept.front().first) break;
    for (std::size_t t = 0; t < n; ++t) at[t] = c.groups[t]->begin;
    // The blocks common to the groups, by ascending id: each group's
    // place moves to the highest id any of them has reached.
    for (bool more = true; more;) {
      std::uint32_t top = 0;
      for (std::size_t t = 0; t < n; ++t) {
        if (at[t] == c.groups[t]->end) {
          more = false;
          break;
        }
        top = std::max(top, lists[t]->keys[at[t]]);
      }
      if (!more) break;
      bool all = true;
      for (std::size_t t = 0; t < n; ++t) {
        const std::vector<std::uint32_t>& keys = lists[t]->keys;
        if (keys[at[t]] < top) {
          at[t] = static_cast<std::size_t>(
              std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(at[t]),
                               keys.begin() + static_cast<std::ptrdiff_t>(c.groups[t]->end), top) -
              keys.begin());
        }
        if (at[t] == c.groups[t]->end) {
          more = false;
          break;
        }
        if (keys[at[t]] != top) all = false;
      }
      if (!more || !all) continue;
      // Refused, every later block of the combination (a higher id) is too.
      if (!keep_best(kept, limit, {c.value, std::int64_t{top}})) break;
      for (std::size_t t = 0; t < n; ++t) ++at[t];
    }
  }
  return ByGroups::Answered;
}

// The term lists a search of common words read whole, kept with the
// connection for the state of the store they were read in and dropped at
// the next commit to it (kept_value): the next search of one of those
// words meets the list it kept. Lists past kKeptListKeys block ids in all
// are let go of, those of the search that reads them excepted.
struct KeptTermLists {
  std::vector<std::pair<std::string, std::shared_ptr<const TermList>>> lists;
  std::size_t keys = 0;
};
constexpr std::size_t kKeptListKeys = std::size_t{1} << 21;  // 8 MiB of block ids

// The list of each named term, kept or read; false when a list can't be
// held (the pass then answers).
sqlstore::StoreResult<bool> term_lists(sqlstore::Connection& conn, const NamedTerms& named,
                                       std::vector<std::shared_ptr<const TermList>>& lists) {
  // Nothing is kept outside a read of the store's state, nor inside a
  // write of the connection's own.
  const std::optional<std::uint32_t> version = store_version(conn);
  std::shared_ptr<const KeptTermLists> kept;
  if (version) {
    kept = std::static_pointer_cast<const KeptTermLists>(
        kept_value(conn, typeid(KeptTermLists), *version));
  }
  auto keeping = std::make_shared<KeptTermLists>(kept ? *kept : KeptTermLists{});
  bool read_any = false;
  for (const QueryTerm& term : named.terms) {
    auto it = std::find_if(keeping->lists.begin(), keeping->lists.end(),
                           [&](const auto& entry) { return entry.first == term.text; });
    if (it != keeping->lists.end()) {
      lists.push_back(it->second);
      continue;
    }
    auto list = std::make_shared<TermList>();
    auto read = read_term_list(conn, term, *list);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return false;
    if (keeping->keys + list->keys.size() > kKeptListKeys) {
      // Only this search's lists stay.
      std::erase_if(keeping->lists, [&](const auto& entry) {
        return std::none_of(lists.begin(), lists.end(),
                            [&](const auto& mine) { return mine == entry.second; });
      });
      keeping->keys = 0;
      for (const auto& entry : keeping->lists) keeping->keys += entry.second->keys.size();
    }
    keeping->keys += list->keys.size();
    keeping->lists.emplace_back(term.text, list);
    lists.push_back(std::move(list));
    read_any = true;
  }
  if (read_any && version) keep_value(conn, typeid(KeptTermLists), version, std::move(keeping));
  return true;
}

// The best `limit` rows holding every one of the named terms, best first;
// nothing when the tables can't answer (a block twice in a term's rows, or
// with lengths that differ from term to term, a count that does not fit,
// a row that has lost its block).
TermAnswer merge_terms(sqlstore::Connection& conn, TokenCounts& state, const NamedTerms& named,
                       const QueryStats& stats, std::size_t limit) {
  const TermAnswer pass = std::optional<std::vector<BlockHit>>{};
  const std::size_t n = named.terms.size();
  if (named.shape != NamedTerms::Shape::Named || n == 0 || limit == 0 || stats.idf.size() != n) {
    return pass;
  }
  std::vector<std::shared_ptr<const TermList>> kept_lists;
  {
    auto read = term_lists(conn, named, kept_lists);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return pass;
  }
  {
    std::vector<std::pair<double, std::int64_t>> kept;  // a heap, the last kept on top
    switch (best_by_groups(kept_lists, stats, limit, state.list_check, kept)) {
      case ByGroups::Pass: return pass;
      case ByGroups::Answered:
        return join_kept(conn, state, exact_expression(named.terms), kept_ids(kept));
      case ByGroups::Merge: break;
    }
  }
  // The merge's places in each list's groups are its own.
  struct Walk {
    const std::vector<std::uint32_t>& keys;
    std::vector<TermList::Group> groups;
  };
  std::vector<Walk> lists;
  lists.reserve(n);
  for (const auto& list : kept_lists) lists.push_back({list->keys, list->groups});
  // The shortest list leads: a block of a window is a candidate once it
  // is among its rows, and the other lists count in only on candidates.
  std::size_t lead = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (lists[i].keys.size() < lists[lead].keys.size()) lead = i;
  }
  struct Candidate {
    std::uint32_t key;
    std::uint32_t length;
    std::uint32_t seen;  // the lists that hold it
  };
  std::vector<Candidate> candidates;
  std::vector<std::uint32_t> freqs;                  // n a candidate, in term order
  std::vector<std::uint32_t> slot(kMergeWindow, 0);  // candidate + 1 by id in the window
  std::vector<double> freq(n, 0.0);
  std::vector<std::pair<double, std::int64_t>> kept;  // a heap, the last kept on top
  // The value last worked out, and the counts and length it was for.
  bool scored = false;
  double last_value = 0;
  std::uint32_t last_length = 0;
  std::vector<std::uint32_t> last_counts(n, 0);
  for (;;) {
    // The window starts at the lead's next block.
    std::uint64_t from = UINT64_MAX;
    for (const TermList::Group& g : lists[lead].groups) {
      if (g.at < g.end) from = std::min<std::uint64_t>(from, lists[lead].keys[g.at]);
    }
    if (from == UINT64_MAX) break;
    const std::uint64_t to = from + kMergeWindow;
    candidates.clear();
    freqs.clear();
    for (TermList::Group& g : lists[lead].groups) {
      for (; g.at < g.end && lists[lead].keys[g.at] < to; ++g.at) {
        std::uint32_t& s = slot[lists[lead].keys[g.at] - from];
        if (s != 0) return pass;  // the block twice
        candidates.push_back({lists[lead].keys[g.at], g.length, 1});
        s = static_cast<std::uint32_t>(candidates.size());
        for (std::size_t i = 0; i < n; ++i) freqs.push_back(i == lead ? g.freq : 0);
      }
    }
    bool agree = true;
    for (std::size_t i = 0; i < n && agree; ++i) {
      if (i == lead) continue;
      for (TermList::Group& g : lists[i].groups) {
        for (; g.at < g.end && lists[i].keys[g.at] < to; ++g.at) {
          const std::uint32_t key = lists[i].keys[g.at];
          if (key < from || slot[key - from] == 0) continue;
          const std::size_t c = slot[key - from] - 1;
          std::uint32_t& f = freqs[c * n + i];
          if (f != 0 || candidates[c].length != g.length) agree = false;
          f = g.freq;
          ++candidates[c].seen;
        }
      }
    }
    for (const Candidate& c : candidates) slot[c.key - from] = 0;
    if (!agree) return pass;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].seen != n) continue;
      // Candidates come by the lead's groups, mostly with the counts and
      // length of the one before: its value is the same.
      const std::uint32_t* counts = &freqs[c * n];
      if (!scored || last_length != candidates[c].length ||
          !std::equal(counts, counts + n, last_counts.begin())) {
        for (std::size_t i = 0; i < n; ++i) freq[i] = static_cast<double>(counts[i]);
        last_value = rank_value(stats.idf.data(), freq.data(), n,
                                static_cast<double>(candidates[c].length), stats.mean_length);
        last_length = candidates[c].length;
        std::copy(counts, counts + n, last_counts.begin());
        scored = true;
      }
      keep_best(kept, limit, {last_value, std::int64_t{candidates[c].key}});
    }
  }
  return join_kept(conn, state, exact_expression(named.terms), kept_ids(kept));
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

namespace {

// A hash for the term maps that looks a term up by its view.
struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

// Rows a batch keeps before it writes them: about 48 MiB.
constexpr std::size_t kBatchRows = 2u << 20;
// Full-text rows' text a batch keeps before it writes them.
constexpr std::size_t kBatchTextBytes = 8u << 20;

namespace {

// One token's rows to add (+1) or remove (-1), in row order.
struct TermChange {
  TermEntry entry;
  int sign = 0;
};

sqlstore::StoreResult<void> delete_run(sqlstore::Connection& conn, std::string_view term,
                                       const TermEntry& first) {
  auto st = conn.prepare_cached(
      "DELETE FROM term_runs WHERE term = ?1 AND freq = ?2 AND length = ?3 AND block_id = ?4");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind(1, term); !r) return r;
  if (auto r = (*st)->bind(2, first.freq); !r) return r;
  if (auto r = (*st)->bind(3, first.length); !r) return r;
  if (auto r = (*st)->bind(4, first.block); !r) return r;
  return (*st)->run();
}

// The token's run that `at` belongs in (the last one starting at or
// before it, else its first) and the start of the run after that one.
struct RunAt {
  std::optional<Run> run;
  std::optional<TermEntry> next;
};

sqlstore::StoreResult<RunAt> run_at(sqlstore::Connection& conn, std::string_view term,
                                    const TermEntry& at) {
  RunAt found;
  auto run = read_run(conn, kRunAtOrBefore, term, at);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) {
    run = read_run(conn, kRunAfter, term, TermEntry{INT64_MIN, INT64_MIN, INT64_MIN});
    if (!run) return std::unexpected(std::move(run.error()));
    if (!*run) return found;
  }
  found.run = std::move(*run);
  auto next = read_run(conn, kRunAfter, term, found.run->first);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) found.next = (*next)->first;
  return found;
}

// Applies one token's changes (ascending) to its runs: each run they fall
// in is read, changed and written again, split when it grows past
// kRunBytes. The change of the token's block count.
sqlstore::StoreResult<std::int64_t> merge_term(sqlstore::Connection& conn, std::string_view term,
                                               std::span<const TermChange> changes) {
  std::int64_t counted = 0;
  std::vector<TermEntry> rows;
  std::vector<TermEntry> merged;
  for (std::size_t i = 0; i < changes.size();) {
    auto at = run_at(conn, term, changes[i].entry);
    if (!at) return std::unexpected(std::move(at.error()));
    std::size_t j = i;
    while (j < changes.size() && (!at->next || changes[j].entry < *at->next)) ++j;
    rows.clear();
    if (at->run && !decode_run(at->run->first, at->run->rest, rows)) {
      return std::unexpected(damaged_run(term));
    }
    // The run's rows with the changes in their places: a row added that is
    // there already, or removed that is not, changes nothing.
    merged.clear();
    std::size_t r = 0;
    for (std::size_t c = i; c < j; ++c) {
      const TermChange& change = changes[c];
      while (r < rows.size() && rows[r] < change.entry) merged.push_back(rows[r++]);
      const bool there = r < rows.size() && rows[r] == change.entry;
      if (change.sign > 0 && !there) {
        merged.push_back(change.entry);
        ++counted;
      } else if (change.sign < 0 && there) {
        ++r;
        --counted;
      }
    }
    while (r < rows.size()) merged.push_back(rows[r++]);
    i = j;
    if (at->run && merged.size() == rows.size() && merged == rows) continue;

    // A token new to the tables gets full runs; a run that outgrows its
    // page splits evenly, with room to grow.
    const std::size_t bytes = at->run ? packed_bytes(merged) : 0;
    const std::size_t parts = bytes <= kRunBytes ? 1 : (bytes * 4 / 3) / kRunBytes + 1;
    std::vector<Run> runs = pack_runs(merged, parts == 1 ? kRunBytes : bytes / parts + 1);
    if (at->run && runs.size() == 1 && runs[0].first == at->run->first) {
      auto st = conn.prepare_cached(
          "UPDATE term_runs SET rest = ?5 "
          "WHERE term = ?1 AND freq = ?2 AND length = ?3 AND block_id = ?4");
      if (!st) return std::unexpected(std::move(st.error()));
      for (auto b : {(*st)->bind(1, term), (*st)->bind(2, runs[0].first.freq),
                     (*st)->bind(3, runs[0].first.length), (*st)->bind(4, runs[0].first.block),
                     (*st)->bind_blob(
                         5, std::span(reinterpret_cast<const std::uint8_t*>(runs[0].rest.data()),
                                      runs[0].rest.size()))}) {
        if (!b) return std::unexpected(b.error());
      }
      if (auto done = (*st)->run(); !done) return std::unexpected(done.error());
      continue;
    }
    if (at->run) {
      if (auto done = delete_run(conn, term, at->run->first); !done) {
        return std::unexpected(done.error());
      }
    }
    if (auto done = insert_runs(conn, term, runs); !done) return std::unexpected(done.error());
  }
  return counted;
}

}  // namespace

struct BlockTerms::State {
  sqlstore::Connection* conn = nullptr;
  TokenCounts* counts = nullptr;
  bool bulk = false;      // a batch or a rebuild, which other pages' rows join
  bool cleared = false;   // the tables were empty when it opened
  State* into = nullptr;  // the batch's, which takes the rows of this page

  // The rows to add and remove, their term by number, written in the
  // tables' order at finish() (a batch's also a stretch at a time).
  struct Row {
    std::uint32_t term;
    std::uint32_t freq;
    std::uint32_t length;
    std::int32_t sign;
    std::int64_t block;
  };
  std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>> ids;
  std::vector<std::string> names;
  std::vector<Row> rows;

  // Each term's change of block count, written after the rows.
  std::unordered_map<std::string, std::int64_t, TermHash, std::equal_to<>> docs;

  TermCounts counted;  // the block's at hand

  // The full-text rows to write and remove, in the order given; their
  // texts one after another in `text`.
  struct TextChange {
    std::int64_t block;
    std::size_t at, size;
    bool add;
  };
  std::vector<TextChange> texts;
  std::string text;

  ~State() {
    if (bulk && counts != nullptr && counts->bulk_terms == this) counts->bulk_terms = nullptr;
  }

  std::uint32_t term_id(std::string_view term) {
    if (auto it = ids.find(term); it != ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    names.emplace_back(term);
    ids.emplace(std::string(term), id);
    return id;
  }

  void count_doc(std::string_view term, std::int64_t change) {
    if (auto it = docs.find(term); it != docs.end()) {
      it->second += change;
    } else {
      docs.emplace(std::string(term), change);
    }
  }

  void keep(std::int64_t block_id, int sign) {
    for (const auto& [term, freq] : counted.terms) {
      rows.push_back({term_id(term), static_cast<std::uint32_t>(freq),
                      static_cast<std::uint32_t>(counted.length), sign, block_id});
    }
  }

  sqlstore::StoreResult<void> write_docs();
  sqlstore::StoreResult<void> write_rows();
  sqlstore::StoreResult<void> write_texts();
};

sqlstore::StoreResult<void> BlockTerms::State::write_texts() {
  // The full-text index writes what it holds as a new segment whenever a
  // row id comes lower than the one before, so changes written page by page
  // (a page's deletes of old, low row ids after the last page's inserts of
  // new, high ones) would still cost a segment a page. In row id order they
  // make one. Changes to different row ids commute; the sort is stable so a
  // row id's own changes keep their order (a removed row id taken again by a
  // new block: its delete before its insert).
  std::ranges::stable_sort(texts, {}, &TextChange::block);
  for (const TextChange& change : texts) {
    auto st = conn->prepare_cached(
        change.add ? "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)"
                   : "INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', ?1, ?2)");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, change.block); !r) return r;
    if (auto r = (*st)->bind(2, std::string_view(text).substr(change.at, change.size)); !r) {
      return r;
    }
    if (auto r = (*st)->run(); !r) return r;
  }
  texts.clear();
  text.clear();
  return {};
}

sqlstore::StoreResult<void> BlockTerms::State::write_docs() {
  for (const auto& [term, change] : docs) {
    if (change == 0) continue;
    if (change > 0) {
      auto st = conn->prepare_cached(
          "INSERT INTO term_docs (term, docs) VALUES (?1, ?2) "
          "ON CONFLICT (term) DO UPDATE SET docs = docs + excluded.docs");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto r = (*st)->bind(1, std::string_view(term)); !r) return r;
      if (auto r = (*st)->bind(2, change); !r) return r;
      if (auto r = (*st)->run(); !r) return r;
      continue;
    }
    auto st = conn->prepare_cached(
        "UPDATE term_docs SET docs = docs + ?2 WHERE term = ?1 RETURNING docs");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, std::string_view(term)); !r) return r;
    if (auto r = (*st)->bind(2, change); !r) return r;
    auto left = (*st)->step();
    if (!left) return std::unexpected(std::move(left.error()));
    const bool none_left = *left && (*st)->column_int64(0) <= 0;
    if (auto r = (*st)->reset(); !r) return r;
    if (none_left) {
      // A term no block holds any more goes: edits leave many behind.
      auto gone = conn->prepare_cached("DELETE FROM term_docs WHERE term = ?1");
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (auto r = (*gone)->bind(1, std::string_view(term)); !r) return r;
      if (auto r = (*gone)->run(); !r) return r;
    }
  }
  docs.clear();
  return {};
}

// The rows in the order of the tables' keys, a term at a time: on empty
// tables packed into new runs, else merged into the runs they fall in. A
// row added and removed again in the same stretch is neither.
sqlstore::StoreResult<void> BlockTerms::State::write_rows() {
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  std::vector<std::uint32_t> place(names.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) place[order[i]] = i;
  // Terms by their place in term order, so that rows compare as numbers.
  for (Row& row : rows) row.term = place[row.term];
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tuple(a.term, a.freq, a.length, a.block) <
           std::tuple(b.term, b.freq, b.length, b.block);
  });
  std::vector<TermChange> changes;
  std::vector<TermEntry> fresh;
  for (std::size_t at = 0; at < rows.size();) {
    const std::uint32_t term = rows[at].term;
    changes.clear();
    for (; at < rows.size() && rows[at].term == term; ++at) {
      const Row& row = rows[at];
      const TermEntry entry{row.freq, row.length, row.block};
      if (!changes.empty() && changes.back().entry == entry) {
        // The last of a block's changes is its state.
        changes.back().sign = row.sign;
      } else {
        changes.push_back({entry, row.sign});
      }
    }
    const std::string& name = names[order[term]];
    if (cleared) {
      fresh.clear();
      for (const TermChange& change : changes) {
        if (change.sign > 0) fresh.push_back(change.entry);
      }
      if (fresh.empty()) continue;
      if (auto r = insert_runs(*conn, name, pack_runs(fresh, kRunBytes)); !r) return r;
      count_doc(name, static_cast<std::int64_t>(fresh.size()));
      continue;
    }
    auto counted_change = merge_term(*conn, name, changes);
    if (!counted_change) return std::unexpected(std::move(counted_change.error()));
    if (*counted_change != 0) count_doc(name, *counted_change);
  }
  // A later stretch adds to what is written now.
  cleared = false;
  rows.clear();
  rows.shrink_to_fit();
  ids.clear();
  names.clear();
  return {};
}

BlockTerms::BlockTerms(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlockTerms::BlockTerms(BlockTerms&&) noexcept = default;
BlockTerms& BlockTerms::operator=(BlockTerms&&) noexcept = default;
BlockTerms::~BlockTerms() = default;

sqlstore::StoreResult<BlockTerms> BlockTerms::open(sqlstore::Connection& conn, Mode mode) {
  auto counts = rank_function(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto state = std::make_unique<State>();
  state->conn = &conn;
  state->counts = *counts;
  // A batch opened inside another's transaction hands its rows on to it.
  if (mode == Mode::Each || (*counts)->bulk_terms != nullptr) {
    state->into = (*counts)->bulk_terms;
  } else {
    state->bulk = true;
    state->cleared = mode == Mode::Rebuild;
    if (!state->cleared) {
      // A batch over empty tables (a vault's first index) writes new runs
      // without a look for runs to merge into.
      auto st = conn.prepare_cached("SELECT NOT EXISTS (SELECT 1 FROM term_runs)");
      if (!st) return std::unexpected(std::move(st.error()));
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      state->cleared = *row && (*st)->column_int64(0) != 0;
    }
    (*counts)->bulk_terms = state.get();
  }
  return BlockTerms(std::move(state));
}

sqlstore::StoreResult<void> BlockTerms::add(std::int64_t block_id, std::string_view content) {
  State& target = state_->into != nullptr ? *state_->into : *state_;
  if (auto r = count_terms(*state_->conn, *state_->counts, content, target.counted); !r) return r;
  target.keep(block_id, 1);
  if (target.bulk && target.rows.size() >= kBatchRows) return target.write_rows();
  return {};
}

sqlstore::StoreResult<void> BlockTerms::remove(std::int64_t block_id, std::string_view content) {
  State& target = state_->into != nullptr ? *state_->into : *state_;
  if (auto r = count_terms(*state_->conn, *state_->counts, content, target.counted); !r) return r;
  target.keep(block_id, -1);
  if (target.bulk && target.rows.size() >= kBatchRows) return target.write_rows();
  return {};
}

sqlstore::StoreResult<void> BlockTerms::index_block(std::int64_t block_id,
                                                    std::string_view content) {
  if (auto r = add(block_id, content); !r) return r;
  return hold_text(block_id, content, true);
}

sqlstore::StoreResult<void> BlockTerms::forget_block(std::int64_t block_id,
                                                     std::string_view content) {
  if (auto r = remove(block_id, content); !r) return r;
  return hold_text(block_id, content, false);
}

sqlstore::StoreResult<void> BlockTerms::hold_text(std::int64_t block_id, std::string_view content,
                                                  bool add) {
  State& target = state_->into != nullptr ? *state_->into : *state_;
  target.texts.push_back({block_id, target.text.size(), content.size(), add});
  target.text.append(content);
  if (target.bulk && target.text.size() >= kBatchTextBytes) return target.write_texts();
  return {};
}

sqlstore::StoreResult<void> BlockTerms::finish() {
  if (state_->into != nullptr) return {};
  auto written = state_->write_texts();
  if (written) written = state_->write_rows();
  if (written) written = state_->write_docs();
  if (state_->bulk && state_->counts->bulk_terms == state_.get()) {
    state_->counts->bulk_terms = nullptr;
  }
  return written;
}

sqlstore::StoreResult<void> add_block_terms(sqlstore::Connection& conn, std::int64_t block_id,
                                            std::string_view content) {
  auto terms = BlockTerms::open(conn);
  if (!terms) return std::unexpected(std::move(terms.error()));
  if (auto r = terms->add(block_id, content); !r) return r;
  return terms->finish();
}

sqlstore::StoreResult<void> remove_block_terms(sqlstore::Connection& conn, std::int64_t block_id,
                                               std::string_view content) {
  auto terms = BlockTerms::open(conn);
  if (!terms) return std::unexpected(std::move(terms.error()));
  if (auto r = terms->remove(block_id, content); !r) return r;
  return terms->finish();
}

sqlstore::StoreResult<void> clear_block_terms(sqlstore::Connection& conn) {
  return conn.exec("DELETE FROM term_runs; DELETE FROM term_docs;");
}

sqlstore::StoreResult<void> fill_term_runs(sqlstore::Connection& conn) {
  if (auto r = conn.exec("CREATE VIRTUAL TABLE temp.term_runs_source USING "
                         "fts5vocab(main, blocks_fts, instance)");
      !r) {
    return r;
  }
  auto filled = [&]() -> sqlstore::StoreResult<void> {
    auto st = conn.prepare(
        "SELECT t.term, t.freq, s.length, t.doc "
        "FROM (SELECT term, doc, count(*) AS freq FROM temp.term_runs_source GROUP BY term, doc) t "
        "JOIN (SELECT doc, count(*) AS length FROM temp.term_runs_source GROUP BY doc) s "
        "ON s.doc = t.doc ORDER BY t.term, t.freq, s.length, t.doc");
    if (!st) return std::unexpected(std::move(st.error()));
    auto docs = conn.prepare("INSERT INTO term_docs (term, docs) VALUES (?1, ?2)");
    if (!docs) return std::unexpected(std::move(docs.error()));
    std::string term;
    std::vector<TermEntry> entries;
    auto flush = [&]() -> sqlstore::StoreResult<void> {
      if (entries.empty()) return {};
      if (auto r = insert_runs(conn, term, pack_runs(entries, kRunBytes)); !r) return r;
      if (auto r = docs->bind(1, std::string_view(term)); !r) return r;
      if (auto r = docs->bind(2, static_cast<std::int64_t>(entries.size())); !r) return r;
      if (auto r = docs->run(); !r) return r;
      if (auto r = docs->reset(); !r) return r;
      entries.clear();
      return {};
    };
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::string_view text = st->column_view(0).value_or("");
      if (text != term) {
        if (auto r = flush(); !r) return r;
        term.assign(text);
      }
      entries.push_back({st->column_int64(1), st->column_int64(2), st->column_int64(3)});
    }
    return flush();
  }();
  auto dropped = conn.exec("DROP TABLE temp.term_runs_source");
  if (!filled) return filled;
  return dropped;
}

sqlstore::StoreResult<std::vector<TermRow>> read_term_rows(sqlstore::Connection& conn) {
  auto st = conn.prepare(
      "SELECT term, freq, length, block_id, rest FROM term_runs "
      "ORDER BY term, freq, length, block_id");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<TermRow> out;
  std::vector<TermEntry> run;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string term = st->column_text(0).value_or("");
    const TermEntry first{st->column_int64(1), st->column_int64(2), st->column_int64(3)};
    if (!decode_run(first, column_bytes(st->handle(), 4), run)) {
      return std::unexpected(damaged_run(term));
    }
    for (const TermEntry& e : run) out.push_back({term, e.freq, e.length, e.block});
  }
  return out;
}

sqlstore::StoreResult<std::optional<std::vector<BlockHit>>> best_blocks_from_terms(
    sqlstore::Connection& conn, std::string_view query, std::size_t limit) {
  auto counts = rank_function(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::vector<std::string_view> words = search_words(query);
  auto named = name_terms(conn, **counts, words);
  if (!named) return std::unexpected(std::move(named.error()));
  return from_terms(conn, **counts, words.size(), *named, limit);
}

namespace {

using TakenRows = std::vector<std::pair<std::int64_t, BlockHit>>;

// Steps a bound pass statement to its end: the rows the pass let through,
// each with its hit, or nothing when one of them did not join its block
// and page (only the statement that ranks after the join leaves those
// out).
sqlstore::StoreResult<std::optional<TakenRows>> read_pass(sqlstore::Statement& rows,
                                                          const Pass& pass) {
  TakenRows taken;
  for (;;) {
    auto row = rows.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    taken.emplace_back(
        rows.column_int64(0),
        BlockHit{rows.column_text(1).value_or(""), rows.column_text(2).value_or(""),
                 static_cast<std::uint32_t>(rows.column_int64(3)), rows.column_text(4).value_or(""),
                 split_snippet(rows.column_view(5).value_or(""))});
  }
  const bool all_joined =
      taken.size() == pass.taken.size() &&
      std::equal(taken.begin(), taken.end(), pass.taken.begin(),
                 [](const auto& row, std::int64_t rowid) { return row.first == rowid; });
  if (!all_joined) return std::optional<TakenRows>{};
  return std::optional<TakenRows>(std::move(taken));
}

sqlstore::StoreResult<void> bind_pass(sqlstore::Connection& conn, sqlstore::Statement& rows,
                                      const std::string& matched, Pass& pass) {
  if (auto bound = rows.bind(1, matched); !bound) return bound;
  if (int rc = sqlite3_bind_pointer(rows.handle(), 2, &pass, kPassPointer, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(conn.error(rc));
  }
  return {};
}

// --- The pass split over stretches of the index -------------------------
//
// Common words match a good part of the index, and the pass then spends its
// time in the engine, reading and ranking every match. The passes over
// stretches of row ids, run at once on connections of their own, each
// keep their stretch's best rows; the best of all of those, by score, then
// by stretch, then by arrival, are the whole pass's rows in its order: the
// index yields a query's rows by ascending row id, so that is the order
// the whole pass meets them in.

// One stretch of row ids: its ranking, then the hits of its rows among
// those kept.
struct Part {
  std::int64_t from = 0;
  std::int64_t to = 0;
  QueryStats stats;
  Pass pass;
  bool ranked = false;
  std::vector<std::int64_t> kept;  // its rows among those kept, best first
  std::optional<std::vector<BlockHit>> hits;
};

// What the stretches share: after every one has ranked, the rows kept,
// each named by its stretch, in the whole pass's order.
struct Split {
  explicit Split(std::size_t parts) : stretch(parts) {}

  std::vector<Part> stretch;
  std::vector<std::size_t> order;  // the stretch of each row kept
  bool merged = false;             // whether `order` holds them
  std::atomic<double> bound{std::numeric_limits<double>::infinity()};

  // The best `limit` rows of all stretches, by score, then stretch, then
  // arrival; none when a stretch did not rank (or memory ran out).
  void keep(std::size_t limit) noexcept {
    try {
      merge(limit);
    } catch (...) {
      merged = false;
    }
  }

 private:
  void merge(std::size_t limit) {
    if (!std::all_of(stretch.begin(), stretch.end(), [](const Part& p) { return p.ranked; })) {
      return;
    }
    struct Ranked {
      const Candidate* candidate;
      std::size_t part;
    };
    std::vector<Ranked> all;
    for (std::size_t i = 0; i < stretch.size(); ++i) {
      for (const Candidate& c : stretch[i].pass.best) all.push_back({&c, i});
    }
    std::sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) {
      return std::tie(a.candidate->score, a.part, a.candidate->arrival) <
             std::tie(b.candidate->score, b.part, b.candidate->arrival);
    });
    if (all.size() > limit) all.resize(limit);
    for (const Ranked& r : all) {
      Part& part = stretch[r.part];
      part.kept.push_back(part.pass.taken[r.candidate->taken]);
      order.push_back(r.part);
    }
    merged = true;
  }
};

// Ranks `part`'s stretch on `conn`.
void rank_part(sqlstore::Connection& conn, const std::string& matched, Part& part) {
  auto st = conn.prepare_cached(kPartSql);
  if (!st) return;
  if (!bind_pass(conn, **st, matched, part.pass)) return;
  if (!(*st)->bind(3, part.from) || !(*st)->bind(4, part.to)) return;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return;
    if (!*row) break;
  }
  part.ranked = true;
}

// Joins `part`'s rows among those kept to their blocks and pages, with
// their snippets; none when one has lost its block or page.
void join_part(sqlstore::Connection& conn, const std::string& matched, Part& part) {
  if (part.kept.empty()) {
    part.hits.emplace();
    return;
  }
  auto state = rank_function(conn);
  if (!state) return;
  auto joined = join_kept(conn, **state, matched, part.kept);
  if (joined) part.hits = std::move(*joined);
}

// The connection's helpers, `wanted` of them, each with the rank
// function; nothing when they can't be had.
std::optional<std::span<sqlstore::Connection>> rank_helpers(sqlstore::Connection& conn,
                                                            std::size_t wanted) {
  auto helpers = reading_helpers(conn, wanted);
  if (!helpers) return std::nullopt;
  for (sqlstore::Connection& helper : *helpers) {
    if (!rank_function(helper)) return std::nullopt;
  }
  return helpers;
}

// The whole pass's hits from `parts` stretches ranked at once, or nothing
// when one could not run (the caller then runs the whole pass). Once all
// have ranked, the rows kept are known, and each stretch joins and
// snippets its own. `conn` is in a read transaction, which holds the
// store unchanged for the helpers too: no commit lands while it reads.
std::optional<std::vector<BlockHit>> split_pass(sqlstore::Connection& conn, TokenCounts& counts,
                                                const QueryStats& stats, const std::string& matched,
                                                std::size_t limit, std::size_t parts) {
  const auto helpers = rank_helpers(conn, parts - 1);
  if (!helpers) return std::nullopt;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  {
    // Two look-ups: SQLite reads min() or max() alone from the ends of
    // the table, but both in one select by reading every row.
    auto st =
        conn.prepare_cached("SELECT (SELECT min(id) FROM blocks), (SELECT max(id) FROM blocks)");
    if (!st) return std::nullopt;
    auto row = (*st)->step();
    if (!row || !*row || (*st)->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    lo = (*st)->column_int64(0);
    hi = (*st)->column_int64(1);
  }
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(hi) - lo) + 1;
  if (span < parts) return std::nullopt;

  // Equal stretches of the ids the blocks span, the first and the last
  // open-ended: together they hold every row of the index.
  Split split(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    Part& part = split.stretch[i];
    part.from = i == 0 ? std::numeric_limits<std::int64_t>::min()
                       : static_cast<std::int64_t>(lo + static_cast<__int128>(span * i / parts));
    part.to =
        i + 1 == parts
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(lo + static_cast<__int128>(span * (i + 1) / parts) - 1);
    part.stats = stats;
    part.pass.counts = &counts;
    part.pass.limit = limit;
    part.pass.stats = &part.stats;
    part.pass.bound = &split.bound;
  }
  {
    auto kept = [&]() noexcept { split.keep(limit); };
    std::barrier ranked(static_cast<std::ptrdiff_t>(parts), kept);
    // Every stretch arrives once, whatever happens to it: a failure (of
    // memory too) leaves it unranked or unjoined, and the whole pass runs.
    auto run = [&](sqlstore::Connection& on, Part& part) noexcept {
      try {
        rank_part(on, matched, part);
      } catch (...) {
        part.ranked = false;
      }
      ranked.arrive_and_wait();
      try {
        join_part(on, matched, part);  // nothing to join when not all ranked
      } catch (...) {
        part.hits.reset();
      }
    };
    std::vector<std::jthread> running;
    running.reserve(parts - 1);
    for (std::size_t i = 1; i < parts; ++i) {
      try {
        running.emplace_back([&, i] { run((*helpers)[i - 1], split.stretch[i]); });
      } catch (...) {
        // A stretch without a thread never ranks; the stretches running
        // must not wait for those left.
        for (std::size_t left = i; left < parts; ++left) ranked.arrive_and_drop();
        break;
      }
    }
    run(conn, split.stretch[0]);
  }
  if (!split.merged || !std::all_of(split.stretch.begin(), split.stretch.end(),
                                    [](const Part& p) { return p.hits.has_value(); })) {
    return std::nullopt;
  }
  split_answers.fetch_add(1, std::memory_order_relaxed);
  std::vector<BlockHit> hits;
  hits.reserve(split.order.size());
  std::vector<std::size_t> next(parts, 0);
  for (std::size_t part : split.order) {
    hits.push_back(std::move((*split.stretch[part].hits)[next[part]++]));
  }
  return hits;
}

}  // namespace

SearchSplit search_split() { return {g_split_parts.load(), g_split_from_docs.load()}; }

std::uint64_t split_searches_answered() { return split_answers.load(); }

std::int64_t search_merge_from_docs() { return g_merge_from_docs.load(); }

void set_search_merge_from_docs(std::int64_t from_docs) { g_merge_from_docs.store(from_docs); }

std::uint64_t merged_searches_answered() { return merge_answers.load(); }

void set_search_split(SearchSplit split) {
  g_split_parts.store(std::clamp<std::size_t>(split.parts, 1, kSearchSplitMaxParts));
  g_split_from_docs.store(split.from_docs);
}

void prepare_searches(sqlstore::Connection& conn) {
  auto counts = rank_function(conn);
  if (!counts) return;
  // One state of the store for the stamp and the counts read with it.
  const std::optional<sqlstore::Transaction> held = hold_store(conn);
  (*counts)->refresh(conn);
  const SearchSplit split = search_split();
  if (held && split.parts > 1) (void)rank_helpers(conn, split.parts - 1);
}

sqlstore::StoreResult<std::vector<BlockHit>> best_blocks(sqlstore::Connection& conn,
                                                         std::string_view query,
                                                         std::size_t limit) {
  auto counts = rank_function(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::vector<std::string_view> words = search_words(query);
  // One search reads one state of the store, when its caller holds none:
  // a read transaction, in which no commit lands, for the helpers of a
  // split pass too.
  const std::optional<sqlstore::Transaction> held = hold_store(conn);
  // Only damage ends the search here; the pass answers anything else.
  auto named = name_terms(conn, **counts, words);
  if (!named && sqlstore::is_corruption(named.error())) return std::unexpected(named.error());
  if (!named) named = NamedTerms{};
  {
    auto found = from_terms(conn, **counts, words.size(), *named, limit);
    if (!found && sqlstore::is_corruption(found.error())) return std::unexpected(found.error());
    if (found && *found) return std::move(**found);
  }

  // When each word names one indexed term (the last by its prefix), the
  // pass matches those exact terms: the same rows and instances, so the
  // same scores, order and snippets, without the engine expanding a prefix
  // by merging its terms' lists.
  const bool exact = named->shape == NamedTerms::Shape::Named;
  const std::string matched = exact ? exact_expression(named->terms) : fts_expression(query);

  // The terms' weights from the term tables, which the rank function
  // would otherwise count by reading every row of each term.
  std::optional<QueryStats> stats;
  if (exact) {
    auto made = named_stats(conn, *named);
    if (!made && sqlstore::is_corruption(made.error())) return std::unexpected(made.error());
    if (made) stats = std::move(*made);
  }

  // A query whose every term is in many blocks is ranked from the term
  // tables' lists; failing that, split, when the search holds the store
  // as it is.
  auto common = [&](std::int64_t from_docs) {
    return std::all_of(named->terms.begin(), named->terms.end(),
                       [&](const QueryTerm& t) { return t.docs >= from_docs; });
  };
  if (stats && common(g_merge_from_docs.load())) {
    auto merged = merge_terms(conn, **counts, *named, *stats, limit);
    if (!merged && sqlstore::is_corruption(merged.error())) return std::unexpected(merged.error());
    if (merged && *merged) {
      merge_answers.fetch_add(1, std::memory_order_relaxed);
      return std::move(**merged);
    }
  }
  (*counts)->refresh(conn);
  const SearchSplit split = search_split();
  if (held && stats && split.parts > 1 && common(split.from_docs)) {
    if (auto hits = split_pass(conn, **counts, *stats, matched, limit, split.parts)) return *hits;
  }

  for (const bool rank_after_join : {false, true}) {
    Pass pass;
    pass.counts = *counts;
    pass.limit = limit;
    if (stats) pass.stats = &*stats;
    auto st = conn.prepare_cached(pass_sql(rank_after_join));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = bind_pass(conn, **st, matched, pass); !bound) {
      return std::unexpected(bound.error());
    }
    auto taken = read_pass(**st, pass);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) {
      if (rank_after_join) {
        return std::unexpected(sqlstore::StoreError::other("search rows came back out of step"));
      }
      continue;
    }
    std::sort(pass.best.begin(), pass.best.end(), ahead);
    std::vector<BlockHit> hits;
    hits.reserve(pass.best.size());
    for (const Candidate& c : pass.best) hits.push_back(std::move((**taken)[c.taken].second));
    return hits;
  }
  return std::vector<BlockHit>{};  // not reached: the second form always answers
}

}  // namespace nolvi::kernel::cache_db
