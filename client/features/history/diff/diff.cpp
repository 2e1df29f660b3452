/*
 * Compares two texts by line and turns the result into hunks and JSON. Common lines at both ends
 * are trimmed, the middle goes through a longest-common-subsequence table, and the resulting
 * operations are replayed over both texts to build numbered hunks. Removed and added hunks of
 * equal length then go through the same table again, word by word, to mark what changed. Both uses
 * check the cell bound first and fall back to a coarser answer beyond it. Nothing is kept between
 * calls.
 */
#include "client/features/history/diff/diff.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "text/text.hpp"

namespace nolvi::features::history::diff {
namespace {

using Json = platform::shell::Json;
using Pieces = std::span<const std::string_view>;

// Remove consumes one item of the old side, Add one of the new side, Equal one of each; replaying
// a full list with two indexes therefore visits every item once.
enum class Op : std::uint8_t { Equal, Remove, Add };

// A table cell counts at most min(p, q) <= p * q <= kMaxCells.
static_assert(kMaxCells <= std::numeric_limits<std::uint32_t>::max());

// Whether a table of p × q cells stays within the bound.
bool within_cells(std::size_t p, std::size_t q) {
  std::uint64_t cells = 0;
  // A wrapped product could pass as small: 2^32 × 2^32 would come out as 0 and seem to fit.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(q),
                             &cells)) {
    return false;
  }
  return cells <= kMaxCells;
}

// The edit of `a` into `b` by a full table of longest common subsequences,
// walked from the start; on a tie the removal comes first.
std::vector<Op> table_walk(Pieces a, Pieces b) {
  const std::size_t p = a.size();
  const std::size_t q = b.size();
  std::vector<Op> ops;
  ops.reserve(p + q);
  // With one side empty there is nothing to match, so no table is built; one of the two inserts
  // adds nothing.
  if (p == 0 || q == 0) {
    ops.insert(ops.end(), p, Op::Remove);
    ops.insert(ops.end(), q, Op::Add);
    return ops;
  }
  // A cell never exceeds min(p, q), far below 32 bits within the bound on
  // cells, so narrow cells halve the table.
  const std::size_t width = q + 1;
  // The extra row and column stay zero and stand for an exhausted side, so reads at i + 1 and j +
  // 1 need no bounds check.
  std::vector<std::uint32_t> table((p + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  // Cell (i, j) holds the longest common subsequence of a from i and b from j. It depends on cells
  // further on, so the fill runs backwards.
  for (std::size_t i = p; i-- > 0;) {
    for (std::size_t j = q; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  // For a = x, y and b = y, x both neighbours of the first cell hold 1, so the tie removes x, y is
  // equal, and the x left in b is added below.
  while (i < p && j < q) {
    if (a[i] == b[j]) {
      ops.push_back(Op::Equal);
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ops.push_back(Op::Add);
      ++j;
    } else {
      ops.push_back(Op::Remove);
      ++i;
    }
  }
  ops.insert(ops.end(), p - i, Op::Remove);
  ops.insert(ops.end(), q - j, Op::Add);
  return ops;
}

// Indexes count from 0 and lines from 1; a number too large for 32 bits stays at the maximum
// instead of wrapping to a small one.
std::uint32_t line_number(std::size_t index) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(index + 1, std::numeric_limits<std::uint32_t>::max()));
}

// The single run holds the whole line, which emphasise relies on when it reads the first run.
DiffLine plain_line(std::string_view text, std::optional<std::uint32_t> old_line,
                    std::optional<std::uint32_t> new_line) {
  return DiffLine{old_line, new_line, {DiffRun{std::string(text), false}}};
}

// Appends the line to the last hunk when it is of the same kind.
void push_line(std::vector<DiffHunk>& hunks, HunkKind kind, DiffLine line) {
  // Neighbouring hunks therefore always differ in kind, which the pairing in diff_lines builds on.
  if (hunks.empty() || hunks.back().kind != kind) hunks.push_back(DiffHunk{kind, {}});
  hunks.back().lines.push_back(std::move(line));
}

// Words: a run of non-white space with the white space after it; white
// space that opens the line is a word of its own.
std::vector<std::string_view> split_words(std::string_view line) {
  // The words joined together give back the line exactly: two spaces followed by "a b" split into
  // the two spaces, "a " and "b". Since white space belongs to the word before it, "a" and "a "
  // count as different words.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size() && text::is_ascii_space(line[i])) ++i;
  if (i > 0) {
    words.push_back(line.substr(0, i));
    start = i;
  }
  while (start < line.size()) {
    i = start;
    while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
    while (i < line.size() && text::is_ascii_space(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
    start = i;
  }
  return words;
}

// Neighbouring words of equal emphasis share one run, so a changed phrase is marked as one
// stretch.
void append_word(std::vector<DiffRun>& runs, std::string_view word, bool emphasis) {
  if (!runs.empty() && runs.back().emphasis == emphasis) {
    runs.back().text.append(word);
  } else {
    runs.push_back(DiffRun{std::string(word), emphasis});
  }
}

// Marks the words that differ between a removed line and the added line
// paired with it.
void emphasise(DiffLine& removed, DiffLine& added) {
  // "one two" against "one three" keeps "one " plain on both sides and marks "two" and "three".
  const std::string old_text = removed.runs.front().text;
  const std::string new_text = added.runs.front().text;
  const auto a = split_words(old_text);
  const auto b = split_words(new_text);
  // With too many words the lines keep their single unmarked run; they still show as removed and
  // added.
  if (!within_cells(a.size(), b.size())) return;
  std::vector<DiffRun> old_runs;
  std::vector<DiffRun> new_runs;
  std::size_t i = 0;
  std::size_t j = 0;
  for (Op op : table_walk(a, b)) {
    switch (op) {
      case Op::Equal:
        append_word(old_runs, a[i++], false);
        append_word(new_runs, b[j++], false);
        break;
      case Op::Remove: append_word(old_runs, a[i++], true); break;
      case Op::Add: append_word(new_runs, b[j++], true); break;
    }
  }
  // An empty line has no words: it keeps its one empty run.
  if (!old_runs.empty()) removed.runs = std::move(old_runs);
  if (!new_runs.empty()) added.runs = std::move(new_runs);
}

}  // namespace

// Removed leaves the switch for the final return, which also answers for a value outside the enum.
std::string_view hunk_kind_name(HunkKind kind) {
  switch (kind) {
    case HunkKind::Context: return "context";
    case HunkKind::Added: return "added";
    case HunkKind::Removed: break;
  }
  return "removed";
}

std::string_view diff_kind_name(DiffKind kind) {
  switch (kind) {
    case DiffKind::Changed: return "changed";
    case DiffKind::Identical: return "identical";
    case DiffKind::Origin: return "origin";
    case DiffKind::Unreadable: return "unreadable";
    case DiffKind::Missing: break;
  }
  return "missing";
}

// The pieces are views into `text`, which must outlive them. An empty line in the middle is kept:
// "a", two line feeds and "b" give three lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<DiffHunk> diff_lines(std::string_view older, std::string_view newer) {
  if (older == newer) return {};
  const auto a = split_lines(older);
  const auto b = split_lines(newer);
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may not reach into the prefix. For a = x and b = x, x the prefix takes the one old
  // line, the suffix stays 0 and one line is added; counting x twice would make p wrap below zero.
  while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t p = n - prefix - suffix;
  const std::size_t q = m - prefix - suffix;

  std::vector<DiffHunk> hunks;
  // A middle of 2000 × 1000 lines just fits, 2000 × 1001 does not. The fallback lists both texts
  // whole, trimmed ends included, and returns before any words are marked.
  if (!within_cells(p, q)) {
    // Too large to compare: everything old goes, everything new comes.
    for (std::size_t i = 0; i < n; ++i) {
      push_line(hunks, HunkKind::Removed, plain_line(a[i], line_number(i), std::nullopt));
    }
    for (std::size_t j = 0; j < m; ++j) {
      push_line(hunks, HunkKind::Added, plain_line(b[j], std::nullopt, line_number(j)));
    }
    return hunks;
  }

  // The trimmed ends come back as Equal, so the operations cover both texts from their first line
  // and i and j below are true line indexes.
  std::vector<Op> ops(prefix, Op::Equal);
  const auto middle = table_walk(Pieces(a).subspan(prefix, p), Pieces(b).subspan(prefix, q));
  ops.insert(ops.end(), middle.begin(), middle.end());
  ops.insert(ops.end(), suffix, Op::Equal);

  std::size_t i = 0;
  std::size_t j = 0;
  bool changed = false;
  for (Op op : ops) {
    switch (op) {
      case Op::Equal:
        push_line(hunks, HunkKind::Context, plain_line(a[i], line_number(i), line_number(j)));
        ++i;
        ++j;
        break;
      case Op::Remove:
        push_line(hunks, HunkKind::Removed, plain_line(a[i], line_number(i), std::nullopt));
        ++i;
        changed = true;
        break;
      case Op::Add:
        push_line(hunks, HunkKind::Added, plain_line(b[j], std::nullopt, line_number(j)));
        ++j;
        changed = true;
        break;
    }
  }
  // Texts that differ only in a final line feed have the same lines, so they get past the first
  // check and end here.
  if (!changed) return {};

  // On ties table_walk removes first, so a plain replacement shows up as Removed then Added. Lines
  // are paired by position, which makes sense only for equal counts; other hunks stay unmarked.
  for (std::size_t h = 0; h + 1 < hunks.size(); ++h) {
    DiffHunk& removed = hunks[h];
    DiffHunk& added = hunks[h + 1];
    if (removed.kind != HunkKind::Removed || added.kind != HunkKind::Added ||
        removed.lines.size() != added.lines.size()) {
      continue;
    }
    for (std::size_t k = 0; k < removed.lines.size(); ++k) {
      emphasise(removed.lines[k], added.lines[k]);
    }
  }
  return hunks;
}

// An empty comparison means the lines match, so one index numbers both sides and either text could
// supply the lines.
DiffReply compare_texts(std::string_view older, std::string_view newer) {
  auto hunks = diff_lines(older, newer);
  if (!hunks.empty()) return DiffReply{DiffKind::Changed, std::move(hunks)};
  DiffReply reply{DiffKind::Identical, {}};
  const auto lines = split_lines(newer);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    push_line(reply.hunks, HunkKind::Context, plain_line(lines[i], line_number(i), line_number(i)));
  }
  return reply;
}

Json to_json(const DiffReply& reply) {
  Json out = Json::object();
  out["kind"] = std::string(diff_kind_name(reply.kind));
  // Unreadable and missing replies carry no "hunks" key at all, while an identical reply without
  // lines carries an empty array.
  if (reply.kind != DiffKind::Changed && reply.kind != DiffKind::Identical &&
      reply.kind != DiffKind::Origin) {
    return out;
  }
  Json hunks = Json::array();
  for (const DiffHunk& hunk : reply.hunks) {
    Json lines = Json::array();
    for (const DiffLine& line : hunk.lines) {
      Json runs = Json::array();
      for (const DiffRun& run : line.runs) {
        Json r = Json::object();
        r["text"] = run.text;
        r["emphasis"] = run.emphasis;
        runs.push_back(std::move(r));
      }
      Json l = Json::object();
      // The side a line is absent from is sent as null, so both keys are present on every line.
      l["old_line"] = line.old_line ? Json(*line.old_line) : Json(nullptr);
      l["new_line"] = line.new_line ? Json(*line.new_line) : Json(nullptr);
      l["runs"] = std::move(runs);
      lines.push_back(std::move(l));
    }
    Json h = Json::object();
    h["kind"] = std::string(hunk_kind_name(hunk.kind));
    h["lines"] = std::move(lines);
    hunks.push_back(std::move(h));
  }
  out["hunks"] = std::move(hunks);
  return out;
}

}  // namespace nolvi::features::history::diff
