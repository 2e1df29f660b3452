#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bench/cache_db/synthetic_vault.hpp"
#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/term_rows.hpp"

namespace nolvi::kernel::cache_db {
namespace {

// The one statement search ran before it ranked in a single pass: every
// answer must stay what it gave, byte for byte.
constexpr std::string_view kReferenceSql =
    "SELECT p.rel_path, p.title, b.seq, b.block_type, "
    "snippet(blocks_fts, 0, char(57344), char(57345), '\u2026', 12) "
    "FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid "
    "JOIN pages p ON p.id = b.page_id WHERE blocks_fts MATCH ?1 "
    "ORDER BY bm25(blocks_fts) LIMIT 51";

// The reply as the reference statement makes it, the page part taken from
// the search itself (its code did not change).
std::string reference_reply(sqlstore::Connection& conn, std::string_view query,
                            const SearchResults& searched) {
  SearchResults out;
  out.pages = searched.pages;
  if (!text::trim_white_space(query).empty()) {
    auto st = conn.prepare(kReferenceSql);
    if (st && st->bind(1, fts_expression(query))) {
      std::vector<BlockHit> rows;
      for (;;) {
        auto row = st->step();
        if (!row) return to_json(out).dump();  // refused: no blocks
        if (!*row) break;
        rows.push_back(BlockHit{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                                static_cast<std::uint32_t>(st->column_int64(2)),
                                st->column_text(3).value_or(""),
                                split_snippet(st->column_text(4).value_or(""))});
      }
      out.truncated = rows.size() > kSearchBlockLimit;
      if (out.truncated) rows.resize(kSearchBlockLimit);
      out.blocks = std::move(rows);
    }
  }
  return to_json(out).dump();
}

std::string repeated(std::size_t n, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) (out += word) += ' ';
  return out;
}

// Every search split in `parts` stretches for the scope (1: none).
class SplitEvery {
 public:
  explicit SplitEvery(std::size_t parts) : before_(search_split()) { set_search_split({parts, 0}); }
  SplitEvery(const SplitEvery&) = delete;
  SplitEvery& operator=(const SplitEvery&) = delete;
  ~SplitEvery() { set_search_split(before_); }

 private:
  SearchSplit before_;
};

// Every search of named terms ranked from the term tables' lists for the
// scope, however few blocks hold them.
class MergeEvery {
 public:
  MergeEvery() : before_(search_merge_from_docs()) { set_search_merge_from_docs(0); }
  MergeEvery(const MergeEvery&) = delete;
  MergeEvery& operator=(const MergeEvery&) = delete;
  ~MergeEvery() { set_search_merge_from_docs(before_); }

 private:
  std::int64_t before_;
};

// Unsplit, and split in fewer and more stretches than the machine's cores.
constexpr std::size_t kSplits[] = {1, 2, 3, 8};

class SearchRankTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = open(); }

  sqlstore::Connection open() {
    auto opened = open_at(dir_ / "cache.db");
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::move(*opened);
  }

  void page(std::string_view rel_path, std::string_view text) { page_on(*conn_, rel_path, text); }

  static void page_on(sqlstore::Connection& conn, std::string_view rel_path,
                      std::string_view text) {
    auto done = features::derived::index_page(conn, rel_path, text);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // The search's reply and the reference's, for each query, unsplit and
  // split, and ranked from the term tables' lists.
  void expect_same_replies(const std::vector<std::string>& queries) {
    for (std::size_t parts : kSplits) {
      SplitEvery split(parts);
      for (const std::string& q : queries) {
        auto searched = run_search(*conn_, q);
        ASSERT_TRUE(searched.has_value()) << searched.error().message();
        EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, q, *searched))
            << q << " in " << parts << " stretches";
      }
    }
    MergeEvery merge;
    for (const std::string& q : queries) {
      auto searched = run_search(*conn_, q);
      ASSERT_TRUE(searched.has_value()) << searched.error().message();
      EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, q, *searched))
          << q << " from the term lists";
    }
  }

  test_support::TempDir dir_;
  std::optional<sqlstore::Connection> conn_;
};

const std::vector<std::string> kQueries = {
    "alpha", "alpha beta", "beta alpha", "al", "a", "b", "gamma d", "alpha-beta", "crème", "CREME",
    "\"alpha", "al\"p", "zzz", "page", "1", "alpha beta gamma", "delta", "x y", "plan", "pro",
    "proj", "p", "review", "alpha alpha",
    // Several words whose last names one term or several, a word of
    // several tokens among others, folded and upper-case words.
    "alpha pla", "alpha plan", "plan alpha be", "crème alpha", "ALPHA Bêta", "alpha-beta gamma",
    "gamma alpha-be", "plane alpha", "beta planet"};

// Small vaults whose rankings are hard to get right: long ties cut by the
// limit, terms repeated in a block, blocks of many lengths, several
// phrases, folded diacritics, headings and tasks.
TEST_F(SearchRankTest, SmallVaultsAnswerAsTheReferenceStatement) {
  struct Vault {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> pages;
  };
  std::vector<Vault> vaults;
  {
    Vault ties{"ties", {}};
    // 70 equal blocks: the 50 kept are the first ones the index yields.
    for (int i = 0; i < 70; ++i) {
      ties.pages.emplace_back(fmt::format("t/{:03}.md", (i * 37) % 70), "- alpha beta\n- beta\n");
    }
    vaults.push_back(std::move(ties));
  }
  {
    Vault lengths{"lengths", {}};
    for (int i = 0; i < 40; ++i) {
      std::string text = "# Page " + std::to_string(i) + "\n";
      for (int j = 0; j < 6; ++j) {
        text += "- alpha";
        for (int k = 0; k < (i + j) % 9; ++k) text += k % 3 == 0 ? " alpha" : " beta gamma";
        text += j % 2 ? " delta\n" : "\n";
      }
      text += "- [ ] alpha-beta task 📅 2025-01-02\n";
      text += "## Crème brûlée alpha\n";
      lengths.pages.emplace_back("l/page-" + std::to_string(i) + ".md", text);
    }
    vaults.push_back(std::move(lengths));
  }
  {
    // Prefixes naming one term ("planet" in some blocks) or several ("plan",
    // "plain", "planet"), beside the words they follow.
    Vault prefixes{"prefixes", {}};
    for (int i = 0; i < 30; ++i) {
      std::string text;
      for (int j = 0; j < 4; ++j) {
        text += "- alpha";
        text += (i + j) % 3 == 0 ? " plan" : (i + j) % 3 == 1 ? " plain plan" : " planet";
        text += (i * j) % 4 == 0 ? " beta\n" : " alpha\n";
      }
      prefixes.pages.emplace_back(fmt::format("p/{:02}.md", (i * 7) % 30), text);
    }
    vaults.push_back(std::move(prefixes));
  }
  {
    Vault few{"few", {{"a.md", "- alpha\n- beta alpha alpha\n- x y z\n"}, {"b.md", "plain\n"}}};
    vaults.push_back(std::move(few));
  }
  for (const Vault& v : vaults) {
    SCOPED_TRACE(v.name);
    conn_.reset();
    std::filesystem::remove(dir_ / "cache.db");
    conn_ = open();
    ASSERT_TRUE(conn_->exec("BEGIN").has_value());
    for (const auto& [path, text] : v.pages) page(path, text);
    ASSERT_TRUE(conn_->exec("COMMIT").has_value());
    expect_same_replies(kQueries);
  }
}

// The synthetic vault of the benchmarks, cut to a few hundred pages.
TEST_F(SearchRankTest, SyntheticVaultAnswersAsTheReferenceStatement) {
  constexpr std::string_view kWords[] = {"plan",    "review",  "draft",    "budget", "meeting",
                                         "notes",   "design",  "ship",     "follow", "idea",
                                         "summary", "agenda",  "client",   "report", "weekly",
                                         "backlog", "project", "proposal", "alpha",  "beta"};
  // One transaction: a commit a page would spend the time in fsync.
  ASSERT_TRUE(conn_->exec("BEGIN").has_value());
  for (int i = 0; i < 300; ++i) page(cache_bench::page_path(i), cache_bench::page_text(i, kWords));
  ASSERT_TRUE(conn_->exec("COMMIT").has_value());
  expect_same_replies({"proj", "alpha beta", "p", "plan review", "beta", "page 1", "weekly",
                       "client report draft", "pro", "follow idea ship", "2025"});
  // The split answered (it would fall back to one pass unseen otherwise).
  const std::uint64_t before = split_searches_answered();
  SplitEvery split(3);
  ASSERT_TRUE(run_search(*conn_, "plan review").has_value());
  EXPECT_EQ(split_searches_answered(), before + 1);
}

// Common terms are ranked from the term tables' lists, met by block (the
// answers are compared above); where the lists and the rest of the store
// disagree, or a run does not read, the lists give no answer of their own.
TEST_F(SearchRankTest, CommonTermsAreRankedFromTheTermLists) {
  for (int i = 0; i < 60; ++i) {
    page(fmt::format("n{:02}.md", i), i % 3 ? "- alpha beta gamma\n- beta\n" : "- beta alpha\n");
  }
  page("short.md", "- alpha beta\n");
  MergeEvery merge;
  struct Case {
    std::string_view query;
    bool merged;
  };
  // Named terms (the last by its prefix) are merged; one word (the walk of
  // the term tables answers it), a word of two tokens, a prefix of several
  // terms, a missing word are not.
  for (const Case& c : {Case{"alpha beta", true}, Case{"beta GAMMA al", true}, Case{"beta", false},
                        Case{"alpha-beta", false}, Case{"a", false}, Case{"alpha zeta", false}}) {
    const std::uint64_t before = merged_searches_answered();
    ASSERT_TRUE(run_search(*conn_, c.query).has_value()) << c.query;
    EXPECT_EQ(merged_searches_answered(), before + (c.merged ? 1 : 0)) << c.query;
  }
  // A kept row without its block: the pass answers, leaving it out.
  ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=OFF").has_value());
  ASSERT_TRUE(conn_
                  ->exec("DELETE FROM blocks WHERE page_id = "
                         "(SELECT id FROM pages WHERE rel_path = 'short.md')")
                  .has_value());
  const std::uint64_t before = merged_searches_answered();
  auto searched = run_search(*conn_, "alpha beta");
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(merged_searches_answered(), before);
  EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, "alpha beta", *searched));
  // A block twice in a term's rows, with another length.
  ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=ON").has_value());
  page("short.md", "- alpha beta\n");
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO term_runs (term, freq, length, block_id, rest) "
                         "SELECT 'beta', 1, 99, max(id), x'' FROM blocks")
                  .has_value());
  searched = run_search(*conn_, "alpha beta");
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(merged_searches_answered(), before);
  // A run that does not read is damage.
  ASSERT_TRUE(conn_->exec("UPDATE term_runs SET rest = x'00ff' WHERE term = 'alpha'").has_value());
  auto damaged = best_blocks(*conn_, "beta alpha", kSearchBlockLimit + 1);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(sqlstore::is_corruption(damaged.error())) << damaged.error().text();
}

// The check of the term lists is made afresh by each search on a
// connection: one that ended early (a block twice) leaves nothing that
// changes the next, and blocks of several lengths, on either side of where
// one word of the check's bits ends and the next begins, are each found
// with their own length, whichever term's blocks span the most ids.
TEST_F(SearchRankTest, EachSearchChecksTheTermListsAfresh) {
  for (int i = 0; i < 200; ++i) {
    page(fmt::format("n{:03}.md", i), i % 3   ? "- alpha beta gamma\n- beta\n"
                                      : i % 2 ? "- beta alpha\n"
                                              : "- alpha\n- beta gamma delta\n");
  }
  MergeEvery merge;
  auto expect = [&](std::string_view q, bool merged) {
    const std::uint64_t before = merged_searches_answered();
    auto searched = run_search(*conn_, q);
    ASSERT_TRUE(searched.has_value()) << q;
    EXPECT_EQ(merged_searches_answered(), before + (merged ? 1 : 0)) << q;
    if (merged) EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, q, *searched)) << q;
  };
  const std::vector<std::string_view> queries = {"alpha beta", "beta alpha",  "gamma beta",
                                                 "delta beta", "delta gamma", "alpha gamma"};
  for (std::string_view q : queries) expect(q, true);
  // The last block of both words, in beta's rows once more with another
  // count and length.
  ASSERT_TRUE(
      conn_
          ->exec("INSERT INTO term_runs (term, freq, length, block_id, rest) SELECT "
                 "'beta', 2, 99, max(id), x'' FROM blocks WHERE content LIKE '%alpha beta%'")
          .has_value());
  expect("alpha beta", false);
  expect("beta alpha", false);
  ASSERT_TRUE(conn_->exec("DELETE FROM term_runs WHERE term = 'beta' AND length = 99").has_value());
  for (std::string_view q : queries) expect(q, true);
}

// A term's runs of one count and length that overlap (a later run starting
// inside an earlier one) are damage the lists can't be merged through: the
// pass answers, as the reference statement does.
TEST_F(SearchRankTest, OverlappingRunsOfATermAreLeftToThePass) {
  for (int i = 0; i < 60; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta\n- alpha\n");
  MergeEvery merge;
  std::uint64_t before = merged_searches_answered();
  ASSERT_TRUE(run_search(*conn_, "alpha beta").has_value());
  ASSERT_EQ(merged_searches_answered(), before + 1);
  // The lead's (the shorter list's) rows of a count and length nobody
  // has: one run of blocks 30000 and 70000 (a step of 40000), then one of
  // 30001, which sorts after the first and falls inside it. Past its first
  // window the merge would meet 30001 after 70000.
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO term_runs (term, freq, length, block_id, rest) VALUES "
                         "('beta', 1, 7, 30000, x'80f104'), ('beta', 1, 7, 30001, x'')")
                  .has_value());
  before = merged_searches_answered();
  auto searched = run_search(*conn_, "alpha beta");
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(merged_searches_answered(), before);
  EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, "alpha beta", *searched));
}

// The common row of a run, a one-byte step to the next block, is read as
// every other row is: a step past 32 bits leaves the answer to the pass
// (as the reference statement answers), and a run cut short or broken
// after such steps is damage.
TEST_F(SearchRankTest, ShortStepsOfARunAreReadAsAnyOtherRow) {
  for (int i = 0; i < 60; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta\n- alpha\n");
  MergeEvery merge;
  struct Case {
    std::string_view run;  // the SQL values of one 'beta' run of count 1 and length 7
    bool damaged;
  };
  for (const Case& c : {
           // Steps of 2 from the last 32-bit ids to one past them.
           Case{"4294967293, x'0404'", false},
           // Steps of 2 that stay within 32 bits, then a block past them
           // by a whole row.
           Case{"4294967289, x'04040101078080808010'", false},
           // Steps, then a tag cut short.
           Case{"30000, x'040480'", true},
           // Steps, then a tag of nothing.
           Case{"30000, x'040400'", true},
       }) {
    ASSERT_TRUE(
        conn_->exec("DELETE FROM term_runs WHERE term = 'beta' AND length = 7").has_value());
    ASSERT_TRUE(conn_
                    ->exec(fmt::format("INSERT INTO term_runs (term, freq, length, block_id, rest) "
                                       "VALUES ('beta', 1, 7, {})",
                                       c.run))
                    .has_value());
    const std::uint64_t before = merged_searches_answered();
    auto searched = best_blocks(*conn_, "alpha beta", kSearchBlockLimit + 1);
    if (c.damaged) {
      ASSERT_FALSE(searched.has_value()) << c.run;
      EXPECT_TRUE(sqlstore::is_corruption(searched.error())) << c.run;
      continue;
    }
    ASSERT_TRUE(searched.has_value()) << c.run << ": " << searched.error().text();
    EXPECT_EQ(merged_searches_answered(), before) << c.run;
    auto replied = run_search(*conn_, "alpha beta");
    ASSERT_TRUE(replied.has_value()) << c.run;
    EXPECT_EQ(to_json(*replied).dump(), reference_reply(*conn_, "alpha beta", *replied)) << c.run;
  }
}

// What the pass keeps in memory follows the store: a change through this
// connection, or through another, is seen by the next search.
TEST_F(SearchRankTest, AnswersFollowChangesToTheIndex) {
  for (int i = 0; i < 60; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta gamma\n");
  expect_same_replies({"alpha"});
  // Shorter blocks now rank first, longer ones last.
  page("n30.md", "- alpha\n");
  page("n05.md", "- alpha beta gamma delta epsilon zeta\n");
  page("n59.md", "- alpha alpha\n");
  expect_same_replies({"alpha", "alpha beta"});

  auto other = open();
  page_on(other, "n10.md", "- alpha\n- alpha\n");
  page_on(other, "n00.md", "nothing\n");
  expect_same_replies({"alpha", "alpha beta"});
}

// The term lists a merged search keeps are those of the store's state it
// read: after a commit through this connection or another, the next merged
// search reads them again. The last page's blocks hold the highest ids, so
// indexing it again hands its old ids to blocks of other words, which a
// list kept past the commit would still name.
TEST_F(SearchRankTest, KeptTermListsAreDroppedAtTheNextCommit) {
  for (int i = 0; i < 60; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta gamma\n");
  MergeEvery merge;
  auto other = open();
  struct Change {
    bool through_other;
    std::string_view rel_path;
    std::string_view text;
  };
  for (const Change& c :
       {Change{false, "n59.md", "- alpha gamma\n- alpha\n"},
        Change{true, "n59.md", "- beta gamma\n- alpha beta\n"}, Change{true, "n58.md", "- alpha\n"},
        Change{false, "n59.md", "- alpha beta\n- alpha gamma\n"}}) {
    std::uint64_t before = merged_searches_answered();
    auto kept = run_search(*conn_, "alpha beta");
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(merged_searches_answered(), before + 1) << c.rel_path;
    page_on(c.through_other ? other : *conn_, c.rel_path, c.text);
    before = merged_searches_answered();
    auto searched = run_search(*conn_, "alpha beta");
    ASSERT_TRUE(searched.has_value());
    EXPECT_EQ(merged_searches_answered(), before + 1) << c.rel_path << ": not merged";
    EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, "alpha beta", *searched))
        << c.rel_path << (c.through_other ? " through another connection" : "");
  }
}

// A block whose page row is gone, or an index row whose block is gone, is
// no hit: the pass must not let it push a real hit out.
TEST_F(SearchRankTest, RowsWithoutTheirBlockOrPageAreNoHits) {
  for (int i = 0; i < 60; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta gamma\n");
  page("short.md", "- alpha\n");
  page("orphan.md", "- alpha\n- alpha\n");
  expect_same_replies({"alpha"});
  ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys=OFF").has_value());
  ASSERT_TRUE(conn_->exec("DELETE FROM pages WHERE rel_path = 'orphan.md'").has_value());
  ASSERT_TRUE(conn_
                  ->exec("DELETE FROM blocks WHERE page_id = "
                         "(SELECT id FROM pages WHERE rel_path = 'short.md')")
                  .has_value());
  for (std::size_t parts : kSplits) {
    SplitEvery split(parts);
    for (std::string_view query : {"alpha", "alpha beta"}) {
      auto searched = run_search(*conn_, query);
      ASSERT_TRUE(searched.has_value());
      for (const BlockHit& hit : searched->blocks) {
        EXPECT_NE(hit.rel_path, "orphan.md");
        EXPECT_NE(hit.rel_path, "short.md");
      }
    }
  }
  expect_same_replies({"alpha", "alpha beta"});
}

// The helpers of a split search open the store's file by its path on the
// first search that splits: a store put at that path after the store's
// own connection opened it is another store, and the answer stays the one
// of the store the connection reads.
TEST_F(SearchRankTest, ASplitSearchReadsTheStoreItsConnectionReads) {
  for (int i = 0; i < 40; ++i) page(fmt::format("n{:02}.md", i), "- alpha beta gamma\n");
  {
    auto other = open_at(dir_ / "other.db");
    ASSERT_TRUE(other.has_value());
    for (int i = 0; i < 40; ++i) {
      page_on(*other, fmt::format("m{:02}.md", i), "- beta alpha\n- alpha beta delta\n");
    }
  }
  std::filesystem::rename(dir_ / "other.db", dir_ / "cache.db");
  const std::uint64_t before = split_searches_answered();
  expect_same_replies({"alpha beta", "beta alpha", "alpha"});
  EXPECT_EQ(split_searches_answered(), before);  // no helper opened the other file
  auto searched = run_search(*conn_, "alpha beta");
  ASSERT_TRUE(searched.has_value());
  ASSERT_FALSE(searched->blocks.empty());
  EXPECT_EQ(searched->blocks.front().rel_path.substr(0, 1), "n");
}

// The term tables as the full-text index's own list of token occurrences
// gives them (the same fill as for a store written before the tables).
std::string terms_from_index(sqlstore::Connection& conn) {
  std::string out;
  for (std::string_view sql :
       {"CREATE VIRTUAL TABLE temp.occurrences USING fts5vocab(main, blocks_fts, instance)",
        "SELECT t.term, t.freq, s.length, t.doc FROM (SELECT term, doc, count(*) AS freq FROM "
        "temp.occurrences GROUP BY term, doc) t JOIN (SELECT doc, count(*) AS length FROM "
        "temp.occurrences GROUP BY doc) s ON s.doc = t.doc ORDER BY 1, 2, 3, 4",
        "SELECT term, count(DISTINCT doc) FROM temp.occurrences GROUP BY term ORDER BY term",
        "DROP TABLE temp.occurrences"}) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
        out += st->column_text(i).value_or("NULL");
        out += i + 1 < sqlite3_column_count(st->handle()) ? '|' : '\n';
      }
    }
  }
  return out;
}

std::string terms_stored(sqlstore::Connection& conn) {
  std::string out = ::nolvi::test::term_rows(conn);
  for (std::string_view sql : {"SELECT term, docs FROM term_docs ORDER BY term"}) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
        out += st->column_text(i).value_or("NULL");
        out += i + 1 < sqlite3_column_count(st->handle()) ? '|' : '\n';
      }
    }
  }
  return out;
}

// Every change the indexer makes to the full-text rows (a page written,
// edited at its start, middle and end, emptied, removed, written again)
// leaves the term tables as the index's own occurrences give them.
TEST_F(SearchRankTest, TermTablesFollowTheFullTextIndex) {
  page("a.md", "# Alpha\n- alpha beta alpha\n- Crème brûlée, alpha-beta\n- x\n");
  page("b.md", "- beta beta beta gamma\n- [ ] alpha task 📅 2025-01-02\n");
  EXPECT_EQ(terms_stored(*conn_), terms_from_index(*conn_));
  const std::pair<std::string_view, std::string> edits[] = {
      {"a.md", "# Alpha\n- alpha beta alpha\n- Crème brûlée, alpha-beta\n- x y\n"},
      {"a.md", "# Beta\n- alpha beta alpha\n- Crème brûlée, alpha-beta\n- x y\n"},
      {"a.md", "# Beta\n- alpha\n- new block\n- Crème brûlée, alpha-beta\n- x y\n"},
      {"b.md", ""},
      {"b.md", "- beta\n"},
      {"c.md", "- " + std::string(40000, 'q') + " q\n"},
  };
  for (const auto& [path, text] : edits) {
    SCOPED_TRACE(text);
    page(path, text);
    EXPECT_EQ(terms_stored(*conn_), terms_from_index(*conn_));
  }
  ASSERT_TRUE(features::derived::remove_page(*conn_, "a.md").has_value());
  EXPECT_EQ(terms_stored(*conn_), terms_from_index(*conn_));
  ASSERT_TRUE(clear_block_terms(*conn_).has_value());
  EXPECT_EQ(terms_stored(*conn_), "");
}

// One token in thousands of blocks: its rows fill many runs, which split
// as blocks arrive among their rows and shrink as blocks go. After every
// change the rows are the index's, no run outgrows its page, and a word
// is answered from the runs as the reference statement answers it.
TEST_F(SearchRankTest, TermRunsSplitAndShrinkAsBlocksComeAndGo) {
  auto blocks = [](int from, int step) {
    std::string text;
    for (int i = from; i < 3000; i += step) {
      text += fmt::format("- common w{}{}\n", i % 500, i % 3 == 0 ? " common" : "");
    }
    return text;
  };
  auto runs_of = [&](std::string_view term) {
    auto st = conn_->prepare("SELECT count(*), max(length(rest)) FROM term_runs WHERE term = ?1");
    EXPECT_TRUE(st && st->bind(1, term) && *st->step());
    return std::pair{st->column_int64(0), st->column_int64(1)};
  };
  const std::pair<std::string_view, std::string> steps[] = {
      {"a.md", blocks(0, 2)}, {"b.md", blocks(1, 2)}, {"a.md", blocks(0, 4)},
      {"c.md", blocks(0, 7)}, {"b.md", ""},           {"a.md", blocks(2, 4) + blocks(0, 9)},
      {"c.md", blocks(3, 5)},
  };
  std::int64_t most_runs = 0;
  for (const auto& [path, text] : steps) {
    SCOPED_TRACE(std::string(path) + " of " + std::to_string(text.size()) + " bytes");
    page(path, text);
    EXPECT_EQ(terms_stored(*conn_), terms_from_index(*conn_));
    const auto [runs, widest] = runs_of("common");
    most_runs = std::max(most_runs, runs);
    EXPECT_LE(widest, 900);
    for (std::string_view q : {"common", "w499", "comm"}) {
      auto answered = best_blocks_from_terms(*conn_, q, kSearchBlockLimit + 1);
      ASSERT_TRUE(answered.has_value()) << answered.error().message();
      ASSERT_TRUE(answered->has_value()) << q;
      SearchResults r;
      r.blocks = std::move(**answered);
      r.truncated = r.blocks.size() > kSearchBlockLimit;
      if (r.truncated) r.blocks.resize(kSearchBlockLimit);
      EXPECT_EQ(to_json(r).dump(), reference_reply(*conn_, q, r)) << q;
    }
  }
  EXPECT_GT(most_runs, 4);
}

// A run that does not read is the store's damage, not an answer of no rows.
TEST_F(SearchRankTest, ARunThatDoesNotReadIsDamage) {
  page("a.md", "- alpha beta\n- alpha gamma alpha\n- alpha\n");
  ASSERT_TRUE(conn_->exec("UPDATE term_runs SET rest = x'00ff' WHERE term = 'alpha'").has_value());
  auto answered = best_blocks_from_terms(*conn_, "alpha", kSearchBlockLimit + 1);
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(sqlstore::is_corruption(answered.error())) << answered.error().text();
  auto rows = read_term_rows(*conn_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(sqlstore::is_corruption(rows.error()));
}

// A query the term tables answer (one word, the prefix of one term) gets
// the reference statement's blocks from them, without the pass; the others
// are left to the pass.
TEST_F(SearchRankTest, TermTablesAnswerAWordOfOneTerm) {
  constexpr std::string_view kWords[] = {"plan",    "review",  "draft",    "budget", "meeting",
                                         "notes",   "design",  "ship",     "follow", "idea",
                                         "summary", "agenda",  "client",   "report", "weekly",
                                         "backlog", "project", "proposal", "alpha",  "beta"};
  ASSERT_TRUE(conn_->exec("BEGIN").has_value());
  for (int i = 0; i < 300; ++i) page(cache_bench::page_path(i), cache_bench::page_text(i, kWords));
  page("odd.md", "- alpha alpha alpha\n- alpha\n- Beta béta\n");
  ASSERT_TRUE(conn_->exec("COMMIT").has_value());
  for (std::string_view q : {"proj", "beta", "weekly", "ALPH", "nothing", "Bé", "  review "}) {
    SCOPED_TRACE(q);
    auto answered = best_blocks_from_terms(*conn_, q, kSearchBlockLimit + 1);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    ASSERT_TRUE(answered->has_value());
    SearchResults r;
    r.blocks = std::move(**answered);
    r.truncated = r.blocks.size() > kSearchBlockLimit;
    if (r.truncated) r.blocks.resize(kSearchBlockLimit);
    EXPECT_EQ(to_json(r).dump(), reference_reply(*conn_, q, r));
  }
  // Two words, a word of two tokens, a prefix of several terms.
  for (std::string_view q : {"alpha beta", "plan review draft", "alpha-beta", "pro", "1", "p"}) {
    auto answered = best_blocks_from_terms(*conn_, q, kSearchBlockLimit + 1);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_FALSE(answered->has_value()) << q;
  }
  expect_same_replies({"proj", "alpha beta", "pro", "BETA ALPH", "alpha alpha", "Bé"});
}

// The snippets of rows the term tables rank are made on a small index of
// those rows' texts alone: they must be the store's index's own, where the
// engine picks its window of tokens (long blocks, sentence starts after
// "." and ":", the terms at either end, repeated or close together), folds
// diacritics and cuts with its ellipsis; and the rows of a search that
// comes after it must not meet the texts of the one before.
TEST_F(SearchRankTest, SnippetsOfRankedRowsAreTheIndexOwn) {
  const std::string filler = repeated(20, "filler");
  const std::vector<std::string> blocks = {
      "alpha beta",
      "alpha " + filler + "beta",
      filler + "alpha beta",
      filler + ". Beta then alpha: " + filler,
      "One. Two: alpha three " + filler + "beta. Four alpha beta five",
      "Crème brûlée alpha, BÊTA; alpha! beta? " + filler,
      filler + filler + "alpha " + filler + "beta " + filler,
      "alpha\talpha  alpha\n beta beta beta",
      "«alpha» — “beta” 🙂 alpha-beta " + filler + "gamma",
      "x. y. z. alpha. beta. " + filler + "w.",
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string text;
    for (std::size_t j = 0; j <= i % 3; ++j) text += "- " + blocks[(i + j) % blocks.size()] + "\n";
    page(fmt::format("s/{:02}.md", i), text);
  }
  for (int i = 0; i < 30; ++i) page(fmt::format("f/{:02}.md", i), "- " + filler + "\n");
  const std::vector<std::string> queries = {"alpha beta", "beta alpha", "creme BETA", "alpha",
                                            "bêta",       "filler",     "alpha fill", "gamma alph"};
  expect_same_replies(queries);
  // The term tables answered them.
  MergeEvery merge;
  const std::uint64_t before = merged_searches_answered();
  for (const char* q : {"alpha beta", "creme BETA"}) {
    auto searched = run_search(*conn_, q);
    ASSERT_TRUE(searched.has_value());
    EXPECT_EQ(to_json(*searched).dump(), reference_reply(*conn_, q, *searched)) << q;
  }
  EXPECT_EQ(merged_searches_answered(), before + 2);
}

TEST(SearchBounds, WordsAndBytesPastTheBoundsRunNoFullText) {
  const std::pair<std::string, bool> cases[] = {
      {"alpha", true},
      {repeated(kSearchQueryMaxWords, "a"), true},
      {repeated(kSearchQueryMaxWords + 1, "a"), false},
      {std::string(kSearchQueryMaxBytes, 'x'), true},
      {std::string(kSearchQueryMaxBytes + 1, 'x'), false},
      // White space around the text is not counted; inside it is.
      {"  \t" + std::string(kSearchQueryMaxBytes, 'x') + std::string(5000, ' '), true},
      {"a" + std::string(kSearchQueryMaxBytes, ' ') + "b", false},
      {std::string(1 << 20, 'q'), false},
      {repeated(1 << 17, "ab"), false},
  };
  for (const auto& [query, within] : cases) {
    EXPECT_EQ(within_search_bounds(query), within) << query.size();
  }
}

TEST_F(SearchRankTest, TokensAreCountedAsTheIndexSplitsText) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"alpha", 1}, {"a-b-c", 3}, {"Crème brûlée", 2}, {"\"quoted\"", 1},
      {"-- !", 0},  {"x1 2y", 2}, {"日本語", 1},
  };
  for (const auto& [text, tokens] : cases) {
    auto counted = search_tokens(*conn_, text);
    ASSERT_TRUE(counted.has_value()) << counted.error().message();
    EXPECT_EQ(*counted, tokens) << text;
  }
}

TEST_F(SearchRankTest, AQueryPastTheBoundsAnswersThePagesOnly) {
  const std::string long_word(kSearchQueryMaxBytes + 1, 'a');
  page("Alpha.md", "- alpha\n- " + long_word + "\n");
  std::string many_tokens = "alpha";
  for (std::size_t i = 0; i < kSearchQueryMaxTokens; ++i) many_tokens += "-alpha";
  for (const std::string& q : {long_word, std::string(1 << 20, 'a'),
                               repeated(kSearchQueryMaxWords + 1, "alpha"), many_tokens}) {
    SCOPED_TRACE(q.size());
    auto searched = run_search(*conn_, q);
    ASSERT_TRUE(searched.has_value()) << searched.error().message();
    EXPECT_TRUE(searched->blocks.empty());
    EXPECT_FALSE(searched->truncated);
  }
  // Within the bounds the same words are searched, and a long text still
  // finds the pages whose path holds it.
  for (const std::string& q : {std::string("alpha"), repeated(kSearchQueryMaxWords, "alpha")}) {
    auto searched = run_search(*conn_, q);
    ASSERT_TRUE(searched.has_value());
    EXPECT_EQ(searched->pages.size(), q == "alpha" ? 1u : 0u);
    EXPECT_EQ(searched->blocks.size(), 1u);
  }
  page(long_word + ".md", "- x\n");
  auto searched = run_search(*conn_, long_word);
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(searched->pages.size(), 1u);
}

}  // namespace
}  // namespace nolvi::kernel::cache_db
