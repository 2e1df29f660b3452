/*
 * Checks the alignment code from the bottom up: the table of longest common subsequences, the
 * pairs read from it, the tokens, and the text diff built on such parts. Table cells are compared
 * with a direct computation, and diffs are applied to the old text to see whether the new one
 * comes out. Splice offsets refer to the old text and count characters, not bytes. The random
 * tests use fixed seeds, so a failure can be repeated.
 */
#include "sync-mappings/align.hpp"

#include <gtest/gtest.h>

#include <random>

#include "sync-mappings/text.hpp"

namespace nolvi::sync_mappings::align {
namespace {

std::vector<Splice> diff(std::string_view a, std::string_view b) { return diff_text(a, b); }

Splice S(std::uint64_t at, std::uint64_t del, std::string_view insert) {
  return {at, del, to_chars(insert)};
}

TEST(LcsTable, VariantsAndTheSizeLimit) {
  const std::u32string one = U"x";
  const std::u32string huge(5'000'000, U'y');
  auto single = lcs_chars(one, huge);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->kind(), LcsTable::Kind::SingleOld);

  // A full table is limited by the product of the lengths: 2000 * 1000 = 2,000,000 cells are
  // accepted, and 2001 * 1000 are refused. The five million characters above pass because a side
  // with one element needs no full table.
  const std::u32string a2000(2000, U'a'), b1000(1000, U'b'), a2001(2001, U'a');
  auto full = lcs_chars(a2000, b1000);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), LcsTable::Kind::Full);
  EXPECT_FALSE(lcs_chars(a2001, b1000));
  // The longest subsequence a full table can hold: both sides as long as
  // the limit allows, all equal.
  const std::u32string square(1414, U'a');
  auto widest = lcs_chars(square, square);
  ASSERT_TRUE(widest);
  // get(i, j) is the length for what remains from old index i and new index j, so dropping one old
  // element leaves 1413.
  EXPECT_EQ(widest->get(0, 0), 1414u);
  EXPECT_EQ(widest->get(1, 0), 1413u);
  EXPECT_EQ(lcs_chars(U"", huge)->kind(), LcsTable::Kind::Empty);
  EXPECT_EQ(lcs_chars(huge, one)->kind(), LcsTable::Kind::SingleNew);
}

TEST(LcsTable, SingleOldMatchesTheLastOccurrence) {
  auto t = lcs_chars(U"x", U"xyx");
  ASSERT_TRUE(t);
  // The last "x" of the new text is at index 2, so a match remains for each start up to 2 and is
  // gone at 3.
  for (std::size_t j = 0; j <= 2; ++j) EXPECT_EQ(t->get(0, j), 1u) << j;
  EXPECT_EQ(t->get(0, 3), 0u);
  EXPECT_EQ(t->get(1, 0), 0u);
  auto n = lcs_chars(U"xyx", U"x");
  EXPECT_EQ(n->get(2, 0), 1u);
  EXPECT_EQ(n->get(0, 1), 0u);
}

// The table cell by cell, as the recurrence defines it.
std::vector<std::vector<std::uint64_t>> plain_table(std::u32string_view a, std::u32string_view b) {
  // The extra row and column stay zero and stand for an exhausted side, so the loops need no edge
  // cases.
  std::vector<std::vector<std::uint64_t>> t(a.size() + 1, std::vector<std::uint64_t>(b.size() + 1));
  // Runs from the end because a cell needs its neighbours at i + 1 and j + 1. The test before the
  // decrement keeps the unsigned index from wrapping.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t;
}

TEST(LcsTable, EveryCellMatchesTheRecurrence) {
  // Lengths on both sides of the 64-element word edges, either side the
  // longer, over small alphabets so that runs and repeats abound.
  std::mt19937 rng(11);
  // The largest case, 200 * 200, is far below the size limit, so a refused table here is a
  // failure.
  const std::size_t lengths[] = {2, 3, 63, 64, 65, 127, 128, 129, 200};
  for (std::size_t n : lengths) {
    for (std::size_t m : lengths) {
      for (std::size_t letters : {1u, 2u, 5u}) {
        std::u32string a, b;
        for (std::size_t k = 0; k < n; ++k) a.push_back(U'a' + rng() % letters);
        for (std::size_t k = 0; k < m; ++k) b.push_back(U'a' + rng() % letters);
        const auto want = plain_table(a, b);
        const auto got = lcs_chars(a, b);
        ASSERT_TRUE(got);
        for (std::size_t i = 0; i <= n; ++i) {
          for (std::size_t j = 0; j <= m; ++j) {
            ASSERT_EQ(got->get(i, j), want[i][j])
                << n << "x" << m << " over " << letters << " at " << i << "," << j;
          }
        }
      }
    }
  }
  // Elements without a hash or integer form are numbered first.
  const std::vector<std::pair<std::string, std::string>> pa{{"a", "x"}, {"b", "y"}, {"a", "x"}},
      pb{{"b", "y"}, {"a", "x"}, {"c", "z"}, {"a", "x"}};
  const auto pairs = lcs_pairs(pa, pb);
  ASSERT_TRUE(pairs);
  // Written as letters, the sides are A B A and B A C A: "B A" is common to both, and still is
  // without the first old element.
  EXPECT_EQ(pairs->get(0, 0), 2u);
  EXPECT_EQ(pairs->get(1, 0), 2u);
  EXPECT_EQ(pairs->get(2, 2), 1u);
  EXPECT_EQ(pairs->get(0, 3), 1u);
}

TEST(AnchorPairs, TiesSkipTheOldElementFirst) {
  // Either "a" or "b" could be matched, both with length 1. Skipping old "a" first leaves "b", old
  // index 1 with new index 0.
  const std::vector<std::string> a{"a", "b"}, b{"b", "a"};
  EXPECT_EQ(anchor_pairs(std::span<const std::string>(a), std::span<const std::string>(b)),
            (Pairs{{1, 0}}));
  const std::vector<std::string> c{"p", "x", "y", "q"}, d{"p", "y", "z", "q"};
  EXPECT_EQ(anchor_pairs(std::span<const std::string>(c), std::span<const std::string>(d)),
            (Pairs{{0, 0}, {2, 1}, {3, 3}}));
}

TEST(CharSplices, Examples) {
  EXPECT_EQ(diff("abc", "axc"), (std::vector<Splice>{S(1, 1, "x")}));
  EXPECT_EQ(diff("abc", "abxc"), (std::vector<Splice>{S(2, 0, "x")}));
  EXPECT_EQ(diff("abc", ""), (std::vector<Splice>{S(0, 3, "")}));
  EXPECT_EQ(diff("", "hé"), (std::vector<Splice>{S(0, 0, "hé")}));
  // offsets count characters: a change right after an emoji is at 1
  EXPECT_EQ(diff("\xF0\x9F\x98\x80"
                 "a",
                 "\xF0\x9F\x98\x80"
                 "b"),
            (std::vector<Splice>{S(1, 1, "b")}));
}

TEST(Tokens, WordsAndLines) {
  const std::u32string words = U"  foo  bar";
  // Leading spaces form a token of their own; later spaces belong to the word before them, so
  // "foo" with its two spaces covers 2 to 7.
  EXPECT_EQ(split_tokens(words, true), (std::vector<TokenRange>{{0, 2}, {2, 7}, {7, 10}}));
  EXPECT_EQ(split_tokens(U"a\nb", false), (std::vector<TokenRange>{{0, 2}, {2, 3}}));
  EXPECT_EQ(split_tokens(U"a\n", false), (std::vector<TokenRange>{{0, 2}}));
  std::map<std::u32string, std::uint32_t> ids;
  const std::u32string t = U"ab ab cd ";
  const auto ranges = split_tokens(t, true);
  // The ids number distinct tokens in order of appearance, and the trailing space is part of the
  // token compared.
  EXPECT_EQ(intern_tokens(t, ranges, ids), (std::vector<std::uint32_t>{0, 0, 1}));
}

// Applies splices (offsets in the old text) to the old text.
std::u32string apply_splices(std::u32string old, const std::vector<Splice>& splices) {
  // Splices must come in ascending order without overlap. With "abc", replacing one character at 0
  // by "xy" sets the shift to 1, so a splice at old offset 2 lands at 3.
  std::int64_t shift = 0;
  for (const Splice& s : splices) {
    old.replace(static_cast<std::size_t>(static_cast<std::int64_t>(s.at) + shift), s.del, s.insert);
    shift += static_cast<std::int64_t>(s.insert.size()) - static_cast<std::int64_t>(s.del);
  }
  return old;
}

TEST(DiffText, LargeTextsFallBackToLinesWordsAndOneReplacement) {
  // Two texts whose middles are far too large for one character table.
  std::string a, b;
  for (int i = 0; i < 3000; ++i) {
    a += "line " + std::to_string(i) + " of the old text\n";
    b += (i % 500 == 7 ? "changed " : "line ") + std::to_string(i) + " of the old text\n";
  }
  // Different first and last characters leave no common prefix or suffix to trim, so the middles
  // keep their full size.
  a = "X" + a + "Y";
  b = "Z" + b + "W";
  const auto splices = diff(a, b);
  EXPECT_EQ(apply_splices(to_chars(a), splices), to_chars(b));
  // Six lines differ besides the two ends, so a small bound shows that the unchanged lines were
  // not replaced one by one.
  EXPECT_LT(splices.size(), 20u);
  for (std::size_t k = 1; k < splices.size(); ++k)
    EXPECT_GE(splices[k].at, splices[k - 1].at + splices[k - 1].del);

  std::string words_a, words_b;  // one line, too long for characters
  for (int i = 0; i < 3000; ++i) {
    // Without newlines, splitting into lines gains nothing, and some 3000 words a side make about
    // nine million cells, also over the table limit.
    words_a += "w" + std::to_string(i) + " ";
    words_b += (i == 1500 ? "v" : "w") + std::to_string(i) + " ";
  }
  words_a = "<" + words_a + ">";
  words_b = "[" + words_b + "]";
  EXPECT_EQ(apply_splices(to_chars(words_a), diff(words_a, words_b)), to_chars(words_b));
}

TEST(DiffText, RandomEditsApplyBack) {
  std::mt19937 rng(3);
  // The two-byte character makes byte and character offsets differ, and the space and newline
  // exercise token edges.
  const std::u32string alphabet = U"ab \né";
  for (int round = 0; round < 200; ++round) {
    std::u32string a, b;
    for (int k = 0; k < static_cast<int>(rng() % 30); ++k)
      a.push_back(alphabet[rng() % alphabet.size()]);
    for (int k = 0; k < static_cast<int>(rng() % 30); ++k)
      b.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(apply_splices(a, diff(to_utf8(a), to_utf8(b))), b);
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings::align
