/*
 * The second line of the text decides: its cells must all be delimiter cells, and they fix the
 * alignments and the cell count the header has to match. is_table and parse_table both ask
 * recognise, so they agree on what a table is. split_row works on one line with the pipes
 * pipe_positions finds, and parse_table shifts its ranges to offsets in the whole text.
 */
#include "markdown/table.hpp"

namespace nolvi::markdown::table {

namespace {

struct Line {
  std::size_t start;         // offset of the line in the text
  std::string_view content;  // without its ending
  std::size_t ending;        // 0, 1 or 2 bytes
};

std::vector<Line> split(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view whole = text.substr(start, end - start);
    std::string_view content = text::trim_line_ending(whole);
    lines.push_back(Line{start, content, whole.size() - content.size()});
    start = end;
  }
  return lines;
}

bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// `lead` gets the number of blanks cut from the front. For a cell of blanks alone that is its
// whole length, so its content is an empty range at the cell's end.
std::string_view trim_blanks(std::string_view s, std::size_t& lead) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  lead = a;
  return s.substr(a, b - a);
}

struct RowCells {
  std::vector<ByteRange> raw;  // relative to the line
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::vector<std::size_t> separators;
};

// Outer pipes frame the row and are not separators. In "| a | b |" the pipes are 0, 4 and 8, the
// content runs from 1 to 8, and the cells are [1,4) and [5,8).
RowCells split_row(std::string_view line) {
  RowCells r;
  std::vector<std::size_t> pipes = pipe_positions(line);
  std::size_t L = line.size();
  if (pipes.empty()) {
    r.raw.push_back(ByteRange{0, L});
    r.content_end = L;
    return r;
  }
  std::size_t cs = 0, ce = L;
  bool leading = only_blanks(line.substr(0, pipes.front()));
  if (leading) cs = pipes.front() + 1;
  // A lone leading pipe must not also count as the closing one: for "|  " that would put
  // content_end at 0, before content_start at 1.
  bool single_leading = pipes.size() == 1 && leading;
  if (!single_leading && only_blanks(line.substr(pipes.back() + 1))) ce = pipes.back();
  std::size_t cell_start = cs;
  for (std::size_t p : pipes) {
    if (p < cs || p >= ce) continue;
    r.raw.push_back(ByteRange{cell_start, p});
    r.separators.push_back(p);
    cell_start = p + 1;
  }
  r.raw.push_back(ByteRange{cell_start, std::max(cell_start, ce)});
  r.content_start = cs;
  r.content_end = ce;
  return r;
}

// One dash is enough, and ":-:" is Center. A lone ":" is taken as the left colon and leaves
// nothing, so it is refused.
std::optional<Alignment> delimiter_cell(std::string_view cell) {
  std::size_t lead;
  std::string_view t = trim_blanks(cell, lead);
  bool left = t.starts_with(':');
  if (left) t.remove_prefix(1);
  bool right = t.ends_with(':');
  if (right) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c != '-') return std::nullopt;
  }
  if (left && right) return Alignment::Center;
  if (left) return Alignment::Left;
  if (right) return Alignment::Right;
  return Alignment::Default;
}

// Recognition shared by is_table and parse_table: the lines and alignments.
std::optional<std::pair<std::vector<Line>, std::vector<Alignment>>> recognise(
    std::string_view text) {
  std::vector<Line> lines = split(text);
  if (lines.size() < 2) return std::nullopt;
  for (const Line& l : lines) {
    if (only_blanks(l.content)) return std::nullopt;
  }
  // Without this test, "---" under a line of text would pass as a one-column table.
  if (pipe_positions(lines[1].content).empty()) return std::nullopt;
  RowCells delim = split_row(lines[1].content);
  std::vector<Alignment> aligns;
  for (ByteRange c : delim.raw) {
    auto a = delimiter_cell(lines[1].content.substr(c.start, c.end - c.start));
    if (!a) return std::nullopt;
    aligns.push_back(*a);
  }
  // Only the header has to match; a body row may have more or fewer cells than there are
  // alignments.
  if (split_row(lines[0].content).raw.size() != aligns.size()) return std::nullopt;
  return std::make_pair(std::move(lines), std::move(aligns));
}

}  // namespace

std::vector<std::size_t> pipe_positions(std::string_view line) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // Skipping two bytes keeps an escaped backtick from opening code, and an escaped backslash
    // from escaping the pipe after it.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t n = 0;
      while (i + n < line.size() && line[i + n] == '`') ++n;
      // Pipes in a closed code span do not count: "a `x|y` | b" gives only 8. An unclosed run is
      // stepped over alone, so later pipes still count.
      std::size_t close = inlines::find_backtick_run(line, i + n, line.size(), n);
      i = close == std::string_view::npos ? i + n : close + n;
      continue;
    }
    if (c == '|') out.push_back(i);
    ++i;
  }
  return out;
}

bool is_table(std::string_view text) { return recognise(text).has_value(); }

std::optional<PipeTable> parse_table(std::string_view text) {
  auto rec = recognise(text);
  if (!rec) return std::nullopt;
  auto& [lines, aligns] = *rec;
  PipeTable t;
  t.alignments = std::move(aligns);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    RowCells rc = split_row(l.content);
    TableRow row;
    row.kind = i == 0 ? RowKind::Header : i == 1 ? RowKind::Delimiter : RowKind::Body;
    // Segments collect the markup around the cells, empty ranges left out. A line "| a | b |" at
    // offset 10 with a one-byte ending gives [10,11), [14,15), [18,19) and [19,20); blanks padding
    // a cell belong to none.
    auto seg = [&](std::size_t a, std::size_t b) {
      if (b > a) t.segments.push_back(ByteRange{l.start + a, l.start + b});
    };
    seg(0, rc.content_start);
    for (std::size_t p : rc.separators) seg(p, p + 1);
    seg(std::max(rc.content_end, rc.content_start), l.content.size());
    seg(l.content.size(), l.content.size() + l.ending);
    for (ByteRange r : rc.raw) {
      TableCell cell;
      cell.raw = ByteRange{l.start + r.start, l.start + r.end};
      std::size_t lead;
      std::string_view trimmed = trim_blanks(l.content.substr(r.start, r.end - r.start), lead);
      cell.content = ByteRange{cell.raw.start + lead, cell.raw.start + lead + trimmed.size()};
      if (row.kind != RowKind::Delimiter) cell.spans = scan_cell_inlines(trimmed);
      row.cells.push_back(std::move(cell));
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace nolvi::markdown::table
