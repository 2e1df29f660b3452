/*
 * Writes blocks back to Markdown and works out the marker text around a block's content. A page's
 * text is its blocks appended in list order to one string, with content lines indented again for
 * code and prefixed raw blocks. Where affixes have to be chosen, affixes() prefers the remembered
 * source text and falls back on canonical_affixes(), which goes by the resolved kind. The token
 * and box functions map kinds and task states to fixed spellings.
 */
#include "markdown/page.hpp"

#include "markdown/front_matter.hpp"
#include "markdown/table.hpp"

#include <algorithm>

namespace nolvi::markdown {

std::string_view token(BlockKind kind) {
  switch (kind) {
    case BlockKind::Bullet: return "bullet";
    case BlockKind::Ordered: return "ordered";
    case BlockKind::Task: return "task";
    case BlockKind::Quote: return "quote";
    case BlockKind::Rule: return "rule";
    case BlockKind::Heading: return "heading";
    case BlockKind::Paragraph: return "paragraph";
    case BlockKind::Code: return "code";
    case BlockKind::Raw: return "raw";
  }
  return "raw";
}

std::string_view token(TaskState state) {
  switch (state) {
    case TaskState::Todo: return "todo";
    case TaskState::Now: return "now";
    case TaskState::Done: return "done";
    case TaskState::Cancelled: return "cancelled";
  }
  return "todo";
}

std::optional<TaskState> task_state_from_token(std::string_view t) {
  if (t == "todo") return TaskState::Todo;
  if (t == "now") return TaskState::Now;
  if (t == "done") return TaskState::Done;
  if (t == "cancelled") return TaskState::Cancelled;
  return std::nullopt;
}

char box_char(TaskState state) {
  switch (state) {
    case TaskState::Todo: return ' ';
    case TaskState::Now: return '/';
    case TaskState::Done: return 'x';
    case TaskState::Cancelled: return '-';
  }
  return ' ';
}

char box_char(std::optional<TaskState> state) { return state ? box_char(*state) : ' '; }

void Block::append_markdown(std::string& out) const {
  if (kind == BlockKind::Code) {
    out += prefix;
    // The prefix is the whole opening fence line, so only its leading indent goes back on the body
    // lines.
    out += text::indent_lines(text::leading_indent(prefix), content);
    out += suffix;
  } else if (kind == BlockKind::Raw && !prefix.empty()) {
    // The prefix here is indentation alone, which indent_lines puts back; writing the prefix as
    // well would indent the first line twice.
    out += text::indent_lines(text::leading_indent(prefix), content);
    out += suffix;
  } else {
    out += prefix;
    out += content;
    out += suffix;
  }
}

std::string Block::to_markdown() const {
  std::string out;
  // Exact unless the content is indented again on the way out.
  out.reserve(prefix.size() + content.size() + suffix.size());
  append_markdown(out);
  return out;
}

ResolvedKind Block::resolved_kind(bool first) const {
  // The cast relies on both enums numbering Bullet to Code alike. Raw is 8 in one, but 8 is Table
  // in the other, so it is settled below from the content.
  if (kind != BlockKind::Raw) return static_cast<ResolvedKind>(kind);
  if (first && front_matter::is_front_matter(content)) return ResolvedKind::FrontMatter;
  if (table::is_table(content)) return ResolvedKind::Table;
  return ResolvedKind::Raw;
}

Affixes Block::canonical_affixes(IndentStyle style, bool crlf) const {
  const std::string eol = crlf ? "\r\n" : "\n";
  const std::string ind = text::indent_text(style, depth);
  Affixes a;
  switch (resolved_kind(false)) {
    case ResolvedKind::Bullet:
      a.prefix = ind + "- ";
      a.suffix = eol;
      break;
    case ResolvedKind::Ordered:
      a.prefix = ind + std::to_string(number.value_or(1)) + ". ";
      a.suffix = eol;
      break;
    case ResolvedKind::Task:
      a.prefix = ind + "- [" + std::string(1, box_char(task)) + "] ";
      a.suffix = eol;
      break;
    case ResolvedKind::Quote: {
      int n = std::max<int>(1, quote_depth.value_or(1));
      for (int i = 0; i < n; ++i) a.prefix += "> ";
      a.suffix = eol;
      break;
    }
    case ResolvedKind::Rule:
      a.prefix = "***";
      a.suffix = eol;
      break;
    case ResolvedKind::Heading: {
      // A missing level counts as 1 and a level of 9 is cut to 6.
      int n = std::clamp<int>(heading_level.value_or(1), 1, 6);
      a.prefix = std::string(static_cast<std::size_t>(n), '#') + " ";
      a.suffix = eol;
      break;
    }
    case ResolvedKind::Paragraph: a.suffix = eol; break;
    case ResolvedKind::Code:
      a.prefix = ind + "```" + lang.value_or("") + eol;
      a.suffix = ind + "```" + eol;
      break;
    case ResolvedKind::Table:
      if (depth > 0) a.prefix = ind;
      break;
    case ResolvedKind::FrontMatter:
    case ResolvedKind::Raw: break;
  }
  return a;
}

Affixes Block::affixes(IndentStyle style, bool crlf) const {
  if (source_affixes) {
    Affixes canon = canonical_affixes(IndentStyle{}, false);
    if (canon.prefix == source_affixes->canonical_prefix &&
        canon.suffix == source_affixes->canonical_suffix) {
      return Affixes{source_affixes->source_prefix, source_affixes->source_suffix};
    }
  }
  return canonical_affixes(style, crlf);
}

void Block::end_code_with_newline(bool crlf) {
  // Without the line break the closing fence would join the last line of code, as in "a```".
  if (kind == BlockKind::Code && !content.empty() && !content.ends_with('\n')) {
    content += crlf ? "\r\n" : "\n";
  }
}

std::string MarkdownPage::to_markdown() const {
  std::string out;
  out.reserve(source.size());
  for (const Block& b : blocks) b.append_markdown(out);
  return out;
}

std::optional<TaskDate> journal_day_of_path(std::string_view path) {
  // The folder part is 8 bytes, so "journal/2025-03-01" leaves "2025-03-01"; a path without it is
  // parsed whole.
  if (path.size() > 7 && path.starts_with("journal/")) path.remove_prefix(8);
  return dates::parse_iso_date(path);
}

}  // namespace nolvi::markdown
