#include "markdown/export.hpp"

#include "markdown/commonmark.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

#include <algorithm>

namespace nolvi::markdown::exports {

namespace {

using Kind = ExportInline::Kind;

bool container(inlines::MarkKind k) {
  switch (k) {
    case inlines::MarkKind::Strong:
    case inlines::MarkKind::Em:
    case inlines::MarkKind::Strike:
    case inlines::MarkKind::Highlight:
    case inlines::MarkKind::Link:
    case inlines::MarkKind::Wikilink: return true;
    default: return false;
  }
}

ExportInline open_container(const inlines::Mark& m) {
  ExportInline e;
  switch (m.kind) {
    case inlines::MarkKind::Strong: e.kind = Kind::Strong; break;
    case inlines::MarkKind::Em: e.kind = Kind::Em; break;
    case inlines::MarkKind::Strike: e.kind = Kind::Strike; break;
    case inlines::MarkKind::Highlight: e.kind = Kind::Highlight; break;
    case inlines::MarkKind::Link:
      e.kind = Kind::Link;
      e.target = m.text;
      break;
    default:
      e.kind = Kind::Wikilink;
      e.target = m.text;
      e.anchor = m.anchor;
      e.embed = m.embed;
      break;
  }
  return e;
}

constexpr std::uint64_t kAlwaysIncluded = 2'097'152;
constexpr std::uint64_t kLargeIncluded = 52'428'800;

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
      if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) return false;
      stack.pop_back();
    }
  }
  return quote == 0 && stack.empty();
}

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
  if (v[0] == '-' || v[0] == '?' || v[0] == ':') {
    if (v.size() < 2) return false;
    char32_t cp;
    text::decode_utf8(v, 1, cp);
    if (text::is_white_space(cp)) return false;
  }
  for (std::string_view bad : {": ", ":\t", " #", "\t#"}) {
    if (v.find(bad) != std::string_view::npos) return false;
  }
  return !v.ends_with(':') && !has_control(v);
}

struct RowDraft {
  FrontMatterRow row;
  bool opened_empty = false;
  std::string line;  // the row's first line
};

}  // namespace

bool ExportCollectState::includes(IncludedKind kind) const {
  return std::find(included.begin(), included.end(), kind) != included.end();
}

Inlines collect_inlines(const std::vector<inlines::InlineRun>& runs, ExportCollectState& state) {
  Inlines root;
  // The open containers and the marks that opened them.
  std::vector<std::pair<inlines::Mark, Inlines*>> open;
  auto sync = [&](const std::vector<inlines::Mark>& marks, bool keep_equal) {
    std::vector<const inlines::Mark*> wanted;
    for (const inlines::Mark& m : marks) {
      if (container(m.kind)) wanted.push_back(&m);
    }
    std::size_t same = 0;
    while (keep_equal && same < open.size() && same < wanted.size() &&
           open[same].first == *wanted[same])
      ++same;
    open.resize(same);
    for (std::size_t i = same; i < wanted.size(); ++i) {
      Inlines& parent = open.empty() ? root : *open.back().second;
      parent.push_back(open_container(*wanted[i]));
      open.emplace_back(*wanted[i], &parent.back().children);
    }
  };
  for (const inlines::InlineRun& run : runs) {
    if (run.syntax) {
      // Delimiters end the constructs opened inside them.
      std::vector<inlines::Mark> outer;
      for (const inlines::Mark& m : run.marks) {
        if (container(m.kind)) outer.push_back(m);
      }
      if (outer.size() < open.size()) open.resize(outer.size());
      continue;
    }
    sync(run.marks, true);
    Inlines& into = open.empty() ? root : *open.back().second;
    ExportInline leaf;
    leaf.text = run.text;
    const inlines::Mark* last = run.marks.empty() ? nullptr : &run.marks.back();
    if (last != nullptr) {
      switch (last->kind) {
        case inlines::MarkKind::Code: leaf.kind = Kind::Code; break;
        case inlines::MarkKind::InlineMath:
          leaf.kind = Kind::Math;
          leaf.artifact = state.next_artifact();
          break;
        case inlines::MarkKind::Tag: leaf.kind = Kind::Tag; break;
        case inlines::MarkKind::FootnoteRef: leaf.kind = Kind::FootnoteRef; break;
        default: break;
      }
    }
    into.push_back(std::move(leaf));
  }
  return root;
}

Inlines block_inlines(const Block& block, ExportCollectState& state) {
  return collect_inlines(inlines::scan_block(block.kind, block.content), state);
}

std::string inline_plain_text(const Inlines& items) {
  std::string out;
  for (const ExportInline& e : items) {
    if (e.kind == Kind::Text || e.kind == Kind::Code) out += e.text;
    out += inline_plain_text(e.children);
  }
  return out;
}

ExportConstruct raw_construct(std::string_view t) { return RawText{std::string(t)}; }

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
    std::size_t index = li - 1;
    if (white_line(line)) {
      held.emplace_back(line);
      continue;
    }
    if (!drafts.empty() && drafts.back().row.key) {
      RowDraft& prev = drafts.back();
      bool indented = line.starts_with(' ') || line.starts_with('\t');
      bool list_item =
          prev.opened_empty && (line == "-" || line.starts_with("- ") || line.starts_with("-\t"));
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
        all_balanced = false;
      }
    }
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
      plain = colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
      plain = plain && plain_key(line.substr(0, colon)) && plain_value(r.value);
    }
    r.plain = plain;
    rows.push_back(std::move(r));
  }
  return rows;
}

ExportConstruct collect_block(const Block& block, ExportCollectState& state, bool first) {
  switch (block.resolved_kind(first)) {
    case ResolvedKind::Bullet:
    case ResolvedKind::Ordered:
    case ResolvedKind::Task:
    case ResolvedKind::Paragraph: {
      if (auto img = embed::image_row(block.content)) {
        ImageBlock out{img->target, img->alt, img->size, AssetOutcome::Missing, {}};
        auto found = state.assets.find(img->target);
        if (found != state.assets.end()) {
          if (std::holds_alternative<AssetBytes>(found->second)) {
            out.outcome = AssetOutcome::Included;
            out.address = relative_address(img->target);
          } else {
            out.outcome = std::get<AssetMarker>(found->second) == AssetMarker::Refused
                              ? AssetOutcome::Refused
                              : AssetOutcome::Skipped;
          }
        }
        return out;
      }
      if (auto audio = embed::audio_embed(block.content)) {
        AudioBlock out{*audio, AssetOutcome::NotIncluded, std::nullopt};
        if (state.includes(IncludedKind::Audio)) {
          auto found = state.assets.find(*audio);
          if (found == state.assets.end()) {
            out.outcome = AssetOutcome::Missing;
          } else if (auto* bytes = std::get_if<AssetBytes>(&found->second)) {
            std::uint64_t encoded = 4 * ((bytes->size + 2) / 3);
            bool listed = std::find(state.large_assets.begin(), state.large_assets.end(), *audio) !=
                          state.large_assets.end();
            out.size = bytes->size;
            out.outcome = (encoded <= kAlwaysIncluded || (encoded <= kLargeIncluded && listed))
                              ? AssetOutcome::Included
                              : AssetOutcome::TooLarge;
          } else {
            out.outcome = std::get<AssetMarker>(found->second) == AssetMarker::Refused
                              ? AssetOutcome::Refused
                              : AssetOutcome::Skipped;
          }
        }
        return out;
      }
      if (block.kind == BlockKind::Paragraph) {
        if (auto e = embed::parse_embed(block.content)) {
          Transclusion out{e->target, e->fragment, std::nullopt};
          if (state.includes(IncludedKind::Transclusion)) {
            auto found = state.transclusions.find({e->target, e->fragment});
            if (found != state.transclusions.end()) out.outcome = found->second;
          }
          return out;
        }
        if (auto level = parse::bare_quote_level(block)) return QuoteLine{*level, {}};
        return ParagraphBlock{block_inlines(block, state)};
      }
      if (block.kind == BlockKind::Bullet) return BulletItem{block_inlines(block, state)};
      if (block.kind == BlockKind::Ordered)
        return OrderedItem{block.number.value_or(1), block_inlines(block, state)};
      return TaskItem{block.task.value_or(TaskState::Todo), block_inlines(block, state)};
    }
    case ResolvedKind::Quote:
      return QuoteLine{block.quote_depth.value_or(1), block_inlines(block, state)};
    case ResolvedKind::Rule: return RuleBlock{};
    case ResolvedKind::Heading: {
      Inlines items = block_inlines(block, state);
      std::string slug = heading_slug(inline_plain_text(items));
      std::uint32_t n = ++state.heading_ids[slug];
      std::string id = n == 1 ? slug : slug + "-" + std::to_string(n);
      return HeadingBlock{block.heading_level.value_or(1), std::move(id), std::move(items)};
    }
    case ResolvedKind::Code:
      if (block.lang && *block.lang == "mermaid")
        return Diagram{block.content, state.next_artifact()};
      return CodeBlock{block.content, block.lang, state.next_artifact()};
    case ResolvedKind::Table: {
      auto t = table::parse_table(block.content);
      if (!t) return raw_construct(block.content);
      TableBlock out;
      out.alignments = t->alignments;
      bool header_done = false;
      for (const table::TableRow& row : t->rows) {
        if (row.kind == table::RowKind::Delimiter) continue;
        std::vector<Inlines> cells;
        for (const table::TableCell& c : row.cells)
          cells.push_back(collect_inlines(c.spans, state));
        if (row.kind == table::RowKind::Header && !header_done) {
          out.header = std::move(cells);
          header_done = true;
        } else if (row.kind == table::RowKind::Body) {
          out.rows.push_back(std::move(cells));
        }
      }
      return out;
    }
    case ResolvedKind::FrontMatter:
      return FrontMatterBlock{block.content, front_matter_rows(block.content)};
    case ResolvedKind::Raw:
      if (auto src = display_math_source(block.content))
        return DisplayMath{std::move(*src), state.next_artifact()};
      return raw_construct(block.content);
  }
  return raw_construct(block.content);
}

}  // namespace nolvi::markdown::exports
