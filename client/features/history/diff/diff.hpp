#pragma once

// The line comparison the history view shows: two texts compared line by
// line (the longest common subsequence of lines between a common prefix
// and suffix), answered as hunks of consecutive lines of one kind, every
// line of both texts exactly once; and inside a removed hunk followed by
// an added hunk of as many lines, the words that changed marked for
// emphasis. Both tables are bounded: beyond kMaxCells cells a comparison
// degrades instead of growing.
//
//   auto hunks = diff::diff_lines(older, newer);   // empty when no line differs
//   Json reply = diff::to_json(DiffReply{DiffKind::Changed, hunks});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::history::diff {

// The most cells one comparison table may hold (p × q after trimming).
inline constexpr std::uint64_t kMaxCells = 2'000'000;

struct DiffRun {
  std::string text;
  bool emphasis = false;
  friend bool operator==(const DiffRun&, const DiffRun&) = default;
};

struct DiffLine {
  std::optional<std::uint32_t> old_line;  // from 1; none for an added line
  std::optional<std::uint32_t> new_line;  // from 1; none for a removed line
  std::vector<DiffRun> runs;              // the whole line without its line feed
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

enum class HunkKind : std::uint8_t { Context = 0, Added = 1, Removed = 2 };
// "context", "added", "removed".
std::string_view hunk_kind_name(HunkKind kind);

struct DiffHunk {
  HunkKind kind = HunkKind::Context;
  std::vector<DiffLine> lines;  // at least one
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

enum class DiffKind : std::uint8_t { Changed, Identical, Origin, Unreadable, Missing };
// "changed", "identical", "origin", "unreadable", "missing".
std::string_view diff_kind_name(DiffKind kind);

struct DiffReply {
  DiffKind kind = DiffKind::Missing;
  std::vector<DiffHunk> hunks;  // sent for changed, identical and origin only
  friend bool operator==(const DiffReply&, const DiffReply&) = default;
};

// The lines of a text split at line feeds (a carriage return stays on its
// line); a final empty piece is dropped, so "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The comparison of two texts; empty when no line differs.
std::vector<DiffHunk> diff_lines(std::string_view older, std::string_view newer);

// "changed" with the hunks of diff_lines, or "identical" with one context
// hunk of every line of the newer text (none when it has no lines).
DiffReply compare_texts(std::string_view older, std::string_view newer);

platform::shell::Json to_json(const DiffReply& reply);

}  // namespace nolvi::features::history::diff
