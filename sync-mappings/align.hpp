#pragma once
// Sequence alignment for ingestion: a longest-common-subsequence table with a
// hard size limit, a fixed walk over it, anchor pairs around common prefixes
// and suffixes, and a hierarchical text diff (characters, then lines and
// words, then one replacement). Deterministic: the same inputs give the same
// pairs and splices. Offsets and counts are in Unicode scalar values.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolvi::sync_mappings::align {

// Largest product of the two lengths for which a full table is built.
inline constexpr std::uint64_t LCS_CELL_LIMIT = 2'000'000;

// Suffix-LCS lengths: get(i, j) is the LCS length of a[i..] and b[j..].
class LcsTable {
 public:
  enum class Kind : std::uint8_t { Empty, SingleOld, SingleNew, Full };

  std::uint64_t get(std::size_t i, std::size_t j) const;
  Kind kind() const { return kind_; }

  // Absent when both sides have two or more elements and the product of
  // their lengths exceeds the limit.
  template <class T>
  static std::optional<LcsTable> build(std::span<const T> a, std::span<const T> b);

 private:
  // The full table from the elements numbered (equal numbers for equal
  // elements).
  static LcsTable build_full(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

  Kind kind_ = Kind::Empty;
  bool found_ = false;
  std::size_t last_ = 0;
  // A full table keeps one row per element of the shorter side (plus an
  // empty one), each a bit per element of the longer side: a row of the
  // table read from the end rises by at most one from cell to cell, and
  // its bits say where it rises. Each row is computed from the one before
  // with a few word operations per 64 cells, so building costs a 64th of
  // the cells; per row, `zeros_` holds the rises below each word so a cell
  // reads in constant time.
  bool transposed_ = false;  // rows follow the new side
  std::size_t rows_ = 0;     // elements on the row side
  std::size_t cols_ = 0;     // elements on the bit side
  std::size_t words_ = 0;    // 64-bit words per row
  std::vector<std::uint64_t> bits_;
  // Each count is at most the shorter length, which the limit keeps below
  // 1,415 when both sides have two or more elements: 16 bits hold it.
  std::vector<std::uint16_t> zeros_;
};

template <class T>
std::optional<LcsTable> LcsTable::build(std::span<const T> a, std::span<const T> b) {
  const std::size_t n = a.size(), m = b.size();
  LcsTable t;
  if (n == 0 || m == 0) return t;
  if (n == 1 || m == 1) {
    const bool old_single = n == 1;
    t.kind_ = old_single ? Kind::SingleOld : Kind::SingleNew;
    const T& one = old_single ? a[0] : b[0];
    std::span<const T> other = old_single ? b : a;
    for (std::size_t k = 0; k < other.size(); ++k) {
      if (other[k] == one) {
        t.found_ = true;
        t.last_ = k;
      }
    }
    return t;
  }
  if (n > LCS_CELL_LIMIT / m) return std::nullopt;  // also guards the product's overflow
  if constexpr (std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint32_t)) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      return build_full(a, b);
    } else {
      const std::vector<std::uint32_t> na(a.begin(), a.end()), nb(b.begin(), b.end());
      return build_full(na, nb);
    }
  } else {
    std::map<T, std::uint32_t> ids;
    auto number = [&](std::span<const T> s) {
      std::vector<std::uint32_t> out;
      out.reserve(s.size());
      for (const T& v : s) {
        out.push_back(ids.try_emplace(v, static_cast<std::uint32_t>(ids.size())).first->second);
      }
      return out;
    };
    const std::vector<std::uint32_t> na = number(a), nb = number(b);
    return build_full(na, nb);
  }
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Matches of the table walk: equal elements pair and advance both; otherwise
// the new side advances only when L(i+1, j) < L(i, j+1).
template <class T>
Pairs walk_matches(const LcsTable& t, std::span<const T> a, std::span<const T> b) {
  Pairs out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.emplace_back(i++, j++);
    } else if (t.get(i + 1, j) < t.get(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  return out;
}

template <class T>
std::size_t common_prefix(std::span<const T> a, std::span<const T> b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  return p;
}

template <class T>
std::size_t common_suffix(std::span<const T> a, std::span<const T> b) {
  std::size_t s = 0;
  while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return s;
}

// Pairs (old index, new index), strictly increasing on both sides: the common
// prefix, the LCS walk of what lies between, and the common suffix. Written
// over `out`, whose memory a caller aligning page after page keeps.
template <class T>
void anchor_pairs(std::span<const T> a, std::span<const T> b, Pairs& out) {
  const std::size_t n = a.size(), m = b.size();
  const std::size_t p = common_prefix(a, b);
  std::span<const T> ra = a.subspan(p), rb = b.subspan(p);
  std::size_t s = 0;
  auto table = LcsTable::build(ra, rb);
  if (!table) {
    s = common_suffix(ra, rb);
    ra = ra.first(ra.size() - s);
    rb = rb.first(rb.size() - s);
    table = LcsTable::build(ra, rb);
  }
  out.clear();
  out.reserve(std::min(n, m));
  for (std::size_t k = 0; k < p; ++k) out.emplace_back(k, k);
  if (table) {
    for (auto [i, j] : walk_matches(*table, ra, rb)) out.emplace_back(i + p, j + p);
  }
  for (std::size_t k = 0; k < s; ++k) out.emplace_back(n - s + k, m - s + k);
}

template <class T>
Pairs anchor_pairs(std::span<const T> a, std::span<const T> b) {
  Pairs out;
  anchor_pairs(a, b, out);
  return out;
}

// One change to an old text: `del` characters removed at `at`, `insert` put
// in their place. Offsets refer to the old text.
struct Splice {
  std::uint64_t at = 0;
  std::uint64_t del = 0;
  std::u32string insert;
  friend bool operator==(const Splice&, const Splice&) = default;
};

std::optional<LcsTable> lcs_strs(std::span<const std::string> a, std::span<const std::string> b);
std::optional<LcsTable> lcs_pairs(std::span<const std::pair<std::string, std::string>> a,
                                  std::span<const std::pair<std::string, std::string>> b);
std::optional<LcsTable> lcs_chars(std::u32string_view a, std::u32string_view b);

std::vector<Splice> char_splices(const LcsTable& table, std::u32string_view a,
                                 std::u32string_view b, std::uint64_t base);

using TokenRange = std::pair<std::size_t, std::size_t>;  // [start, end) in characters
std::vector<TokenRange> split_tokens(std::u32string_view chars, bool word_level);
std::vector<std::uint32_t> intern_tokens(std::u32string_view chars,
                                         std::span<const TokenRange> tokens,
                                         std::map<std::u32string, std::uint32_t>& ids);

void diff_tokens(std::u32string_view a, std::u32string_view b, std::uint64_t base, bool word_level,
                 std::vector<Splice>& out);
// The splices that turn `old_text` into `new_text` (both UTF-8).
std::vector<Splice> diff_text(std::string_view old_text, std::string_view new_text);

}  // namespace nolvi::sync_mappings::align
