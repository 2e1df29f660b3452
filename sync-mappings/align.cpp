/*
 * Turns two texts into the splices that change the old one into the new, working on characters
 * where a table fits the cell limit and on coarser tokens where it does not. diff_text strips the
 * common prefix and tries one table over the rest; failing that it also strips the common suffix,
 * and then falls back to diff_tokens. That function pairs equal lines or words and diffs only the
 * gaps between them. char_splices walks a finished table from front to back, so splices come out
 * in ascending order. Each offset counts from the start of the old text, carried down through
 * `base`.
 */
#include "sync-mappings/align.hpp"

#include <algorithm>
#include <bit>

#include "sync-mappings/text.hpp"
#include "text/text.hpp"

namespace nolvi::sync_mappings::align {

std::uint64_t LcsTable::get(std::size_t i, std::size_t j) const {
  switch (kind_) {
    case Kind::Empty: return 0;
    // last_ is the last place the single element occurs on the other side, so a suffix starting at
    // j still holds it exactly while j <= last_. With "x" against "axbx", last_ is 3: get(0, 3) is
    // 1 and get(0, 4) is 0.
    case Kind::SingleOld: return i == 0 && found_ && j <= last_ ? 1 : 0;
    case Kind::SingleNew: return j == 0 && found_ && i <= last_ ? 1 : 0;
    case Kind::Full: {
      if (transposed_) std::swap(i, j);
      const std::size_t r = rows_ - i, c = cols_ - j;
      const std::size_t w = c / 64, b = c % 64;
      std::uint64_t count = zeros_[r * (words_ + 1) + w];
      // When c equals cols_ and is a multiple of 64, w is words_, one past the row's last word.
      // The extra entry in zeros_ answers that case alone, and this test keeps bits_ from being
      // read there.
      if (b != 0) {
        count += static_cast<std::uint64_t>(
            std::popcount(~bits_[r * words_ + w] & ((std::uint64_t{1} << b) - 1)));
      }
      return count;
    }
  }
  return 0;
}

LcsTable LcsTable::build_full(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  // Rows follow the shorter side, both sides read from their ends: row r
  // holds the last r elements of the row side, bit k the k-th element of
  // the bit side counted from its end. A clear bit marks where the row's
  // length rises; the rows follow from one another by Hyyrö's bit-vector
  // step, so cell (r, c) is the number of clear bits below c.
  LcsTable t;
  t.kind_ = Kind::Full;
  t.transposed_ = a.size() > b.size();
  const std::span<const std::uint32_t> row_side = t.transposed_ ? b : a;
  const std::span<const std::uint32_t> bit_side = t.transposed_ ? a : b;
  t.rows_ = row_side.size();
  t.cols_ = bit_side.size();
  t.words_ = (t.cols_ + 63) / 64;
  const std::size_t words = t.words_, stride = words + 1;
  // Row 0 stands for an empty row side: with all bits set nothing is counted, so its lengths are
  // 0.
  t.bits_.assign((t.rows_ + 1) * words, ~std::uint64_t{0});
  t.zeros_.assign((t.rows_ + 1) * stride, 0);
  const std::uint64_t unused = t.cols_ % 64 == 0 ? 0 : ~((std::uint64_t{1} << (t.cols_ % 64)) - 1);

  // The bit positions of each element of the bit side, grouped by element.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
  at.reserve(t.cols_);
  for (std::size_t k = 0; k < t.cols_; ++k) {
    at.emplace_back(bit_side[t.cols_ - 1 - k], static_cast<std::uint32_t>(k));
  }
  std::sort(at.begin(), at.end());
  std::vector<std::uint64_t> match(words, 0);

  for (std::size_t r = 1; r <= t.rows_; ++r) {
    const std::uint32_t x = row_side[t.rows_ - r];
    const std::uint64_t* prev = &t.bits_[(r - 1) * words];
    std::uint64_t* cur = &t.bits_[r * words];
    // Position 0 is the lowest possible, so the search lands on the first entry for x in the
    // sorted list.
    auto first =
        std::lower_bound(at.begin(), at.end(), std::pair<std::uint32_t, std::uint32_t>(x, 0));
    auto last = first;
    while (last != at.end() && last->first == x) ++last;
    // An element absent from the bit side cannot lengthen any subsequence, so the row equals the
    // one before.
    if (first == last) {
      std::copy(prev, prev + words, cur);
      std::copy(&t.zeros_[(r - 1) * stride], &t.zeros_[r * stride], &t.zeros_[r * stride]);
      continue;
    }
    for (auto it = first; it != last; ++it)
      match[it->second / 64] |= std::uint64_t{1} << (it->second % 64);
    std::uint64_t carry = 0, borrow = 0;
    for (std::size_t w = 0; w < words; ++w) {
      // u is a subset of v, so v - u merely clears the matched bits while v + u carries through
      // the runs of set bits above them. From an all-ones row with a match at bit 1, the sum is 1
      // and the difference lacks only bit 1, so the new row has bit 1 clear: the length rises
      // there.
      const std::uint64_t v = prev[w], u = v & match[w];
      const std::uint64_t sum = v + u, with_carry = sum + carry;
      const std::uint64_t next_carry = (sum < v) | (with_carry < sum);
      const std::uint64_t diff = v - u, with_borrow = diff - borrow;
      const std::uint64_t next_borrow = (v < u) | (diff < borrow);
      cur[w] = with_carry | with_borrow;
      carry = next_carry;
      borrow = next_borrow;
    }
    // Bits past the bit side stay set, so they never count.
    cur[words - 1] |= unused;
    // Only the words this row touched are cleared, which leaves `match` all zero for the next row
    // without a full sweep.
    for (auto it = first; it != last; ++it) match[it->second / 64] = 0;
    std::uint16_t* z = &t.zeros_[r * stride];
    for (std::size_t w = 0; w < words; ++w) {
      z[w + 1] = static_cast<std::uint16_t>(z[w] + std::popcount(~cur[w]));
    }
  }
  return t;
}

std::optional<LcsTable> lcs_strs(std::span<const std::string> a, std::span<const std::string> b) {
  return LcsTable::build(a, b);
}

std::optional<LcsTable> lcs_pairs(std::span<const std::pair<std::string, std::string>> a,
                                  std::span<const std::pair<std::string, std::string>> b) {
  return LcsTable::build(a, b);
}

// Characters serve as their own numbers in build, so no map is filled as it is for strings and
// pairs.
std::optional<LcsTable> lcs_chars(std::u32string_view a, std::u32string_view b) {
  return LcsTable::build(std::span<const char32_t>(a.data(), a.size()),
                         std::span<const char32_t>(b.data(), b.size()));
}

// `t` must be the table of exactly `a` and `b`. Neighbouring edits merge into one splice until the
// next equal character. For "abc" to "axc" with base 10, the tie at b/x deletes b first, then x is
// inserted, giving {11, 1, "x"}.
std::vector<Splice> char_splices(const LcsTable& t, std::u32string_view a, std::u32string_view b,
                                 std::uint64_t base) {
  std::vector<Splice> out;
  const std::size_t n = a.size(), m = b.size();
  std::size_t i = 0, j = 0;
  auto equal_here = [&] { return i < n && j < m && a[i] == b[j]; };
  while (i < n || j < m) {
    if (equal_here()) {
      ++i, ++j;
      continue;
    }
    Splice s{base + i, 0, {}};
    while ((i < n || j < m) && !equal_here()) {
      // The bounds come first, so get is asked only while both sides have characters left; once
      // one side is used up, the other is drained.
      if (j < m && (i >= n || t.get(i + 1, j) < t.get(i, j + 1))) {
        s.insert.push_back(b[j++]);
      } else {
        ++s.del;
        ++i;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<TokenRange> split_tokens(std::u32string_view chars, bool word_level) {
  std::vector<TokenRange> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    bool cut;
    if (word_level) {
      // A word token ends at the last character of a white space run, so "to  be" with two spaces
      // gives [0, 4) and [4, 6). Tokens touch and cover the whole text, which diff_tokens needs to
      // turn token indices into character ranges.
      cut = text::is_white_space(chars[k]) &&
            (k + 1 == chars.size() || !text::is_white_space(chars[k + 1]));
    } else {
      cut = chars[k] == U'\n';
    }
    if (cut) {
      out.emplace_back(start, k + 1);
      start = k + 1;
    }
  }
  if (start < chars.size()) out.emplace_back(start, chars.size());
  return out;
}

// Both sides must be passed the same `ids`, or equal numbers would not mean equal tokens.
std::vector<std::uint32_t> intern_tokens(std::u32string_view chars,
                                         std::span<const TokenRange> tokens,
                                         std::map<std::u32string, std::uint32_t>& ids) {
  std::vector<std::uint32_t> out;
  out.reserve(tokens.size());
  for (auto [s, e] : tokens) {
    auto [it, inserted] = ids.try_emplace(std::u32string(chars.substr(s, e - s)),
                                          static_cast<std::uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

namespace {
std::span<const char32_t> as_span(std::u32string_view v) { return {v.data(), v.size()}; }

// One replacing splice for what remains after the common ends, if anything.
void replace_middle(std::u32string_view a, std::u32string_view b, std::uint64_t base,
                    std::vector<Splice>& out) {
  const std::size_t p = common_prefix(as_span(a), as_span(b));
  // The suffix is measured after the prefix is cut off, so the two cannot overlap. For "aa" to
  // "aaa", p is 2 and s is 0, which inserts one "a"; overlapping counts would make the subtraction
  // below wrap around.
  const std::size_t s = common_suffix(as_span(a.substr(p)), as_span(b.substr(p)));
  if (p + s == a.size() && p + s == b.size()) return;
  out.push_back({base + p, a.size() - p - s, std::u32string(b.substr(p, b.size() - p - s))});
}
}  // namespace

void diff_tokens(std::u32string_view a, std::u32string_view b, std::uint64_t base, bool word_level,
                 std::vector<Splice>& out) {
  const auto ta = split_tokens(a, word_level);
  const auto tb = split_tokens(b, word_level);
  std::map<std::u32string, std::uint32_t> ids;
  const auto ia = intern_tokens(a, ta, ids);
  const auto ib = intern_tokens(b, tb, ids);
  Pairs pairs =
      anchor_pairs(std::span<const std::uint32_t>(ia), std::span<const std::uint32_t>(ib));
  pairs.emplace_back(ta.size(), tb.size());  // closes the gap after the last pair
  // An index past the last token maps to the end of the text, which the closing pair relies on.
  auto char_start = [](const std::vector<TokenRange>& t, std::size_t k, std::size_t len) {
    return k < t.size() ? t[k].first : len;
  };
  std::size_t u0 = 0, t0 = 0;
  for (auto [u1, t1] : pairs) {
    const std::size_t g = char_start(ta, u0, a.size());
    const std::u32string_view ra = a.substr(g, char_start(ta, u1, a.size()) - g);
    const std::size_t h = char_start(tb, t0, b.size());
    const std::u32string_view rb = b.substr(h, char_start(tb, t1, b.size()) - h);
    if (auto table = lcs_chars(ra, rb)) {
      auto sp = char_splices(*table, ra, rb, base + g);
      out.insert(out.end(), std::make_move_iterator(sp.begin()), std::make_move_iterator(sp.end()));
    } else if (word_level) {
      replace_middle(ra, rb, base + g, out);
    } else {
      // Only a line-level call gets here, and it passes true, so the recursion goes one level
      // deep; a word-level gap that is still too large becomes a single replacement.
      diff_tokens(ra, rb, base + g, true, out);
    }
    // Steps over the paired token itself, which is equal on both sides and needs no splice.
    u0 = u1 + 1;
    t0 = t1 + 1;
  }
}

std::vector<Splice> diff_text(std::string_view old_text, std::string_view new_text) {
  const std::u32string a = to_chars(old_text);
  const std::u32string b = to_chars(new_text);
  const std::size_t p = common_prefix(as_span(a), as_span(b));
  std::u32string_view ra = std::u32string_view(a).substr(p), rb = std::u32string_view(b).substr(p);
  auto table = lcs_chars(ra, rb);
  if (!table) {
    // Cutting the end off both sides leaves offsets unchanged, since they count from the front.
    const std::size_t s = common_suffix(as_span(ra), as_span(rb));
    ra = ra.substr(0, ra.size() - s);
    rb = rb.substr(0, rb.size() - s);
    table = lcs_chars(ra, rb);
  }
  if (table) return char_splices(*table, ra, rb, p);
  std::vector<Splice> out;
  // Without a line break on either side, each would be a single line token, so the split starts at
  // words.
  const bool word_level =
      ra.find(U'\n') == std::u32string_view::npos && rb.find(U'\n') == std::u32string_view::npos;
  diff_tokens(ra, rb, p, word_level, out);
  return out;
}

}  // namespace nolvi::sync_mappings::align
