/*
 * Derives from page text the parts an export needs: heading ids, relative addresses, the source of
 * display math, front matter rows, table cells and the shape of a line. front_matter_rows works in
 * two passes, first grouping lines into drafts and then marking which rows are plain, because that
 * mark depends on earlier and later rows. line_shape hands a block to the embed recognisers in a
 * fixed order. HeadingIds holds the only state that lasts between calls, a use count for each
 * slug.
 */
#include "markdown/export.hpp"

#include "markdown/commonmark.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

#include <algorithm>

namespace nolvi::markdown::exports {

namespace {

bool white_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; });
}

// Quotes and brackets of a flow value balance (brackets inside quotes do
// not count; '' inside single quotes and \" inside double quotes do not close).
bool balanced(std::string_view v) {
  std::vector<char> stack;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') {
        if (i + 1 < v.size() && v[i + 1] == '\'') {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '{') {
      stack.push_back(c);
    } else if (c == ']' || c == '}') {
      // A closer must match the innermost open bracket, so "[{]}" fails even though its counts
      // agree.
      if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) return false;
      stack.pop_back();
    }
  }
  return quote == 0 && stack.empty();
}

// Tab is exempt but line feed is not, and the Unicode line and paragraph separators count too, so
// text that passes has none of these line breaks.
bool control_char(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
         cp == 0x2029;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += text::decode_utf8(s, i, cp);
    if (control_char(cp)) return true;
  }
  return false;
}

// The key is tested untrimmed: "title" passes, while "title " fails for its outer space and "a#b"
// for the "#".
bool plain_key(std::string_view raw) {
  if (raw.empty() || text::trim_white_space(raw).size() != raw.size()) return false;
  char32_t first;
  text::decode_utf8(raw, 0, first);
  if (!text::is_alphanumeric(first)) return false;
  if (raw.find('#') != std::string_view::npos || raw.find(':') != std::string_view::npos)
    return false;
  return !has_control(raw);
}

bool plain_value(std::string_view value) {
  std::string_view v = text::trim_white_space_start(value);
  if (v.empty()) return true;
  if (std::string_view("[]{}#&*!|>'\"%@,`").find(v[0]) != std::string_view::npos) return false;
  // In YAML these three are indicators only before white space or at the end, so "-5" stays plain
  // while "- 5" and a lone "-" do not.
  if (v[0] == '-' || v[0] == '?' || v[0] == ':') {
    if (v.size() < 2) return false;
    char32_t cp;
    text::decode_utf8(v, 1, cp);
    if (text::is_white_space(cp)) return false;
  }
  // A colon before white space would read as a nested key and a "#" after white space as a
  // comment; "a:b" and "a#b" hold neither and pass.
  for (std::string_view bad : {": ", ":\t", " #", "\t#"}) {
    if (v.find(bad) != std::string_view::npos) return false;
  }
  return !v.ends_with(':') && !has_control(v);
}

// A row while its lines are gathered. opened_empty records that nothing followed the colon on the
// first line, which lets unindented "- " lines join the value; it stays set as they are added, so
// later items join too.
struct RowDraft {
  FrontMatterRow row;
  bool opened_empty = false;
  std::string line;  // the row's first line
};

}  // namespace

// "Hello, World!" becomes "hello-world". Other punctuation is dropped and hyphens are not merged,
// so "A & B" gives "a--b"; outer hyphens are cut, and text that leaves nothing gives "section".
std::string heading_slug(std::string_view plain) {
  std::string slug;
  for (std::size_t i = 0; i < plain.size();) {
    char32_t cp;
    i += text::decode_utf8(plain, i, cp);
    bool ascii_alnum = cp < 0x80 && text::is_alphanumeric(cp);
    if (ascii_alnum || (cp >= 0xAA && text::is_alphanumeric(cp))) {
      text::append_utf8(slug, text::to_lower(cp));
    } else if (cp == ' ' || cp == '\t' || cp == '-' || cp == '_') {
      slug += '-';
    }
  }
  std::size_t a = slug.find_first_not_of('-');
  if (a == std::string::npos) return "section";
  std::size_t b = slug.find_last_not_of('-');
  return slug.substr(a, b - a + 1);
}

std::string relative_address(std::string_view target) {
  // The leading "./" keeps a colon in the first segment from being read as a URL scheme. "%" is
  // escaped as well, so a file name holding "%20" is not decoded to a space.
  std::string out = "./";
  for (char c : target) {
    switch (c) {
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '\\': out += "%5C"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> display_math_source(std::string_view content) {
  std::string_view t = content;
  if (t.ends_with("\r\n")) {
    t.remove_suffix(2);
  } else if (t.ends_with('\n')) {
    t.remove_suffix(1);
  }
  t = inlines::split_anchor(t).content;
  std::string body(t);
  std::string_view indent = text::leading_indent(t);
  if (!indent.empty()) {
    if (auto d = text::dedent_lines(indent, t)) body = std::move(*d);
  }
  // The spans are offsets into the dedented body, not into content, so all slicing below uses
  // body.
  std::vector<ByteRange> spans = commonmark::display_math(body);
  if (spans.size() != 1) return std::nullopt;
  ByteRange m = spans[0];
  auto white = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return text::is_ascii_space(c); });
  };
  if (!white(std::string_view(body).substr(0, m.start)) ||
      !white(std::string_view(body).substr(m.end))) {
    return std::nullopt;
  }
  std::string_view src = std::string_view(body).substr(m.start, m.end - m.start);
  // At least four characters are needed for the two "$$" not to overlap; it also keeps the
  // subtraction below from wrapping.
  if (src.size() < 4 || !src.starts_with("$$") || !src.ends_with("$$")) return std::nullopt;
  return std::string(src.substr(2, src.size() - 4));
}

std::vector<FrontMatterRow> front_matter_rows(std::string_view fm) {
  auto parsed = front_matter::parse(fm);
  if (!parsed) return {};
  std::vector<RowDraft> drafts;
  std::vector<std::string> held;
  for (std::size_t li = 1; li < parsed->closing; ++li) {
    std::string_view line = text::trim_line_ending(parsed->lines[li]);
    // Rows count lines from 0 at the line after the opening one, which is why li starts at 1.
    std::size_t index = li - 1;
    if (white_line(line)) {
      // White lines wait here: they join the value if a continuation follows and are dropped when
      // a new row starts.
      held.emplace_back(line);
      continue;
    }
    if (!drafts.empty() && drafts.back().row.key) {
      RowDraft& prev = drafts.back();
      bool indented = line.starts_with(' ') || line.starts_with('\t');
      bool list_item =
          prev.opened_empty && (line == "-" || line.starts_with("- ") || line.starts_with("-\t"));
      // "tags:", "- a", "- b" become one row with key "tags" and value "- a\n- b". After a row
      // without a key nothing is joined, so an indented line there starts its own row.
      if (indented || list_item) {
        for (const std::string& h : held) prev.row.value += "\n" + h;
        held.clear();
        if (!prev.row.value.empty()) prev.row.value += "\n";
        prev.row.value += line;
        prev.row.last_line = index;
        continue;
      }
    }
    held.clear();
    RowDraft d;
    d.line = std::string(line);
    d.row.first_line = d.row.last_line = index;
    std::size_t colon = line.find(':');
    std::string_view key = colon == std::string_view::npos
                               ? std::string_view{}
                               : text::trim_white_space_end(line.substr(0, colon));
    if (colon == std::string_view::npos || key.empty()) {
      d.row.value = std::string(line);
    } else {
      d.row.key = std::string(key);
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      d.row.value = std::string(value);
      d.opened_empty = text::is_blank(value);
    }
    drafts.push_back(std::move(d));
  }

  std::vector<FrontMatterRow> rows;
  bool all_balanced = true;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    RowDraft& d = drafts[i];
    FrontMatterRow& r = d.row;
    if (r.key) {
      std::string_view v = text::trim_white_space_start(r.value);
      if (!v.empty() && (v[0] == '"' || v[0] == '\'' || v[0] == '[' || v[0] == '{') &&
          !balanced(v)) {
        // Never reset: an unbalanced value may run on into later lines, so this row and all after
        // it are not plain, while earlier rows keep their mark.
        all_balanced = false;
      }
    }
    // Looks past keyless "#" lines to the next row. Having no such row counts as keyed, so the
    // last row can be plain.
    bool next_keyed = true;
    for (std::size_t j = i + 1; j < drafts.size(); ++j) {
      const FrontMatterRow& n = drafts[j].row;
      if (!n.key && std::string_view(n.value).starts_with('#')) continue;
      next_keyed = n.key.has_value();
      break;
    }
    bool plain = r.key && r.first_line == r.last_line && all_balanced && next_keyed;
    if (plain) {
      std::string_view line = d.line;
      std::size_t colon = line.find(':');
      // The split above took any colon, but "a:b" is no key in YAML; the colon must end the line
      // or precede a space or tab.
      plain = colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
      plain = plain && plain_key(line.substr(0, colon)) && plain_value(r.value);
    }
    r.plain = plain;
    // Moving out of the draft is fine because later passes read only drafts with a higher index.
    rows.push_back(std::move(r));
  }
  return rows;
}

// Numbers follow the order of calls: "intro" comes back first as "intro", then as "intro-2".
std::string HeadingIds::next(const std::string& slug) {
  std::uint32_t n = ++uses_[slug];
  return n == 1 ? slug : slug + "-" + std::to_string(n);
}

std::optional<TableCells> table_cells(std::string_view text) {
  auto t = table::parse_table(text);
  if (!t) return std::nullopt;
  TableCells out;
  out.alignments = t->alignments;
  bool header_done = false;
  for (table::TableRow& row : t->rows) {
    if (row.kind == table::RowKind::Delimiter) continue;
    std::vector<std::vector<inlines::InlineRun>> cells;
    for (table::TableCell& c : row.cells) cells.push_back(std::move(c.spans));
    // Only the first header row is kept; a further one would match neither branch and be left out.
    if (row.kind == table::RowKind::Header && !header_done) {
      out.header = std::move(cells);
      header_done = true;
    } else if (row.kind == table::RowKind::Body) {
      out.rows.push_back(std::move(cells));
    }
  }
  return out;
}

LineShape line_shape(const Block& block) {
  // Image and audio go first because parse_embed accepts their wikilink forms too and would return
  // them as plain embeds. These two apply to every block kind; other embeds and bare quotes count
  // only in paragraphs.
  if (auto img = embed::image_row(block.content)) return std::move(*img);
  if (auto audio = embed::audio_embed(block.content)) return AudioLine{std::move(*audio)};
  if (block.kind == BlockKind::Paragraph) {
    if (auto e = embed::parse_embed(block.content)) return std::move(*e);
    if (auto level = parse::bare_quote_level(block)) return EmptyQuoteLine{*level};
  }
  return TextLine{};
}

}  // namespace nolvi::markdown::exports
