#pragma once

// The ranking half of the full-text search: the best blocks for an FTS5
// expression in bm25 order, found in one pass over the matches instead of
// sorting all of them. It gives the same rows in the same order as
//
//   SELECT ... FROM blocks_fts JOIN blocks b ... JOIN pages p ...
//   WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts) LIMIT n
//
// (ties in the order the index yields the rows), for a fraction of the
// cost: SQLite's bm25() looks up each matching row's token count in the
// index with a query of its own, and the statement above builds a snippet
// for every match before keeping n. Here the token counts of the whole
// index are read once per connection and kept until the store changes,
// each row is scored with bm25's own arithmetic, and only a row that is
// among the best so far is joined to its page and gets its snippet. A
// query of common words is ranked in stretches of the index at once, on
// read-only connections beside the store's, and only the rows kept in the
// end are joined and snippeted (see SearchSplit).
//
// A query of one word, one token that is the prefix of one indexed term,
// needs not even that pass: the term tables (term_runs, term_docs), which
// the indexer keeps beside the full-text row of every block, hold each
// term's rows by frequency and length, and the best rows are read from
// them group by group, best first (see best_blocks_from_terms).
//
// Used by the search body, and by the indexer for the term tables:
//
//   if (within_search_bounds(query) && *search_tokens(conn, query) <= kSearchQueryMaxTokens)
//     auto hits = best_blocks(conn, query, 51);
//   terms->add(block_id, content);  // beside the block's full-text row (BlockTerms)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/cache_db/queries.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::kernel::cache_db {

// A search text's bounds: past them the full-text part is not run, as for
// a text the engine refuses, so that no text makes a search slow (the
// engine reads the whole list of rows of every token, so its cost grows
// with the tokens; a pasted page is no search). Bytes and words are
// checked first, before any statement; the tokens (a word such as
// "a-b-c" holds three) on the store's connection.
inline constexpr std::size_t kSearchQueryMaxBytes = 1024;  // trimmed
inline constexpr std::size_t kSearchQueryMaxWords = 32;
inline constexpr std::size_t kSearchQueryMaxTokens = 32;

// Whether a query's trimmed text and its words are within the bounds.
bool within_search_bounds(std::string_view query);

// The tokens the index's tokenizer makes of the text.
sqlstore::StoreResult<std::size_t> search_tokens(sqlstore::Connection& conn, std::string_view text);

// How a search's pass over the full-text matches is split: a query each
// of whose terms is in at least `from_docs` blocks is ranked in `parts`
// stretches of the index at once, each on a read-only connection of its
// own beside the store's (the answer is the same as one pass's). One part
// never splits. The program takes as many parts as the machine has cores,
// up to kSearchSplitMaxParts; tests split every search to compare.
inline constexpr std::size_t kSearchSplitMaxParts = 8;
inline constexpr std::int64_t kSearchSplitFromDocs = 20'000;
struct SearchSplit {
  std::size_t parts = 1;
  std::int64_t from_docs = kSearchSplitFromDocs;
};
SearchSplit search_split();
void set_search_split(SearchSplit split);
// How many searches a split pass has answered in this process (any that
// could not split was answered by one pass, with the same reply).
std::uint64_t split_searches_answered();

// A query each of whose words names one indexed term (the last by its
// prefix), every term in at least `from_docs` blocks, is ranked from the
// term tables' whole lists of those terms, met by block, instead of the
// pass over the full-text matches (the answer is the same). Tests lower
// it to compare.
inline constexpr std::int64_t kSearchMergeFromDocs = 20'000;
std::int64_t search_merge_from_docs();
void set_search_merge_from_docs(std::int64_t from_docs);
// How many searches the term tables' lists have answered in this process.
std::uint64_t merged_searches_answered();

// The term tables beside the full-text index (term rows: each distinct
// token of a block with its count there and the block's token count, kept
// packed in runs in term_runs; term_docs: the blocks holding each token).
// The indexer writes and removes a block's rows with its full-text row,
// from the same text, and clears them all with the full-text index.
//
// The changes of one page go through one BlockTerms: the rows added and
// removed are kept in memory and written at finish(), a term at a time in
// the tables' order, each run they fall in read and written once, and each
// term's block count once (an edit that removes a block and adds it back
// changes nothing). A transaction that indexes many pages opens one for
// them all (Batch) and the pages' own BlockTerms hand their rows to it,
// written a stretch at a time and the rest at finish(). A rebuild opens
// one after clear_block_terms (Rebuild), and a batch over empty tables
// counts as one: its rows are packed into new runs without a look for
// runs already there. A BlockTerms dropped without finish() writes
// nothing more (the caller's transaction is rolled back).
//
// index_block and forget_block do the same and write or remove the
// block's full-text row too. Those rows are held like the term rows and
// written at finish() (or a stretch at a time when a batch holds much
// text), in row id order, keeping the order given for one row id. So a
// batch's go in together and the full-text index writes them as one
// segment. Written one block at a time they cost far more: every statement
// of the transaction that opens a savepoint (a delete of a block row, a
// shift of seqs) and every row id lower than the one before makes the
// full-text index write what it holds as a segment of its own, to be
// merged again later.
//
//   auto terms = BlockTerms::open(conn);
//   terms->add(block_id, content);  // beside the block's full-text row
//   terms->index_block(other_id, text);  // the full-text row as well
//   terms->finish();
class BlockTerms {
 public:
  enum class Mode : std::uint8_t { Each, Batch, Rebuild };
  static sqlstore::StoreResult<BlockTerms> open(sqlstore::Connection& conn, Mode mode = Mode::Each);
  BlockTerms(BlockTerms&&) noexcept;
  BlockTerms& operator=(BlockTerms&&) noexcept;
  ~BlockTerms();

  sqlstore::StoreResult<void> add(std::int64_t block_id, std::string_view content);
  sqlstore::StoreResult<void> remove(std::int64_t block_id, std::string_view content);
  sqlstore::StoreResult<void> index_block(std::int64_t block_id, std::string_view content);
  // `content` is the text the block's full-text row was made from.
  sqlstore::StoreResult<void> forget_block(std::int64_t block_id, std::string_view content);
  sqlstore::StoreResult<void> finish();

  struct State;

 private:
  explicit BlockTerms(std::unique_ptr<State> state);
  sqlstore::StoreResult<void> hold_text(std::int64_t block_id, std::string_view content, bool add);
  std::unique_ptr<State> state_;
};

// One block's rows added or removed on their own.
sqlstore::StoreResult<void> add_block_terms(sqlstore::Connection& conn, std::int64_t block_id,
                                            std::string_view content);
sqlstore::StoreResult<void> remove_block_terms(sqlstore::Connection& conn, std::int64_t block_id,
                                               std::string_view content);
sqlstore::StoreResult<void> clear_block_terms(sqlstore::Connection& conn);

// Fills the (empty) term tables from the full-text index's own list of
// token occurrences, for a store migrated from another layout of them.
sqlstore::StoreResult<void> fill_term_runs(sqlstore::Connection& conn);

// Every term row, in the tables' order, as a check of them reads it. A run
// that does not read is the store's damage.
struct TermRow {
  std::string term;
  std::int64_t freq = 0;
  std::int64_t length = 0;
  std::int64_t block_id = 0;
  friend bool operator==(const TermRow&, const TermRow&) = default;
};
sqlstore::StoreResult<std::vector<TermRow>> read_term_rows(sqlstore::Connection& conn);

// The words of a query as the full-text expression quotes them.
std::vector<std::string_view> search_words(std::string_view query);

// The words as the full-text expression writes them: each a quoted phrase
// (a quote inside doubled), separated by spaces.
std::string quoted_phrases(std::span<const std::string_view> words);

// Reads now what the connection's searches keep between them (the index's
// token counts; where searches split, the helper connections with their
// rank function), so that the first search after an index is built does
// not pay for it. Searches answer the same without it; failures are left
// for the search to meet.
void prepare_searches(sqlstore::Connection& conn);

// At most `limit` block hits for the query's full-text expression
// (fts_expression), best first, their snippets split into runs. Any
// failure (the expression refused, a damaged store) is the store's error,
// for the caller's policy.
sqlstore::StoreResult<std::vector<BlockHit>> best_blocks(sqlstore::Connection& conn,
                                                         std::string_view query, std::size_t limit);

// The same hits read from the term tables alone, or nothing when the query
// is not of the shape they answer (more than one word, a word of several
// tokens, a word that is the prefix of several terms), when the walk
// would read too many rows, or when a row kept has lost its block.
sqlstore::StoreResult<std::optional<std::vector<BlockHit>>> best_blocks_from_terms(
    sqlstore::Connection& conn, std::string_view query, std::size_t limit);

}  // namespace nolvi::kernel::cache_db
