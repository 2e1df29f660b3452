#include "markdown/splice.hpp"

#include "markdown/parse.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <iterator>

namespace nolvi::markdown {

namespace splice {

std::optional<std::string> table_text(const Block& b) {
  if (b.kind != BlockKind::Raw || b.resolved_kind(false) != ResolvedKind::Table)
    return std::nullopt;
  if (text::leading_indent(b.prefix).size() != b.prefix.size()) return std::nullopt;
  return text::dedent_lines(b.prefix, b.to_markdown());
}

bool ends_with_blank_line(std::string_view t) {
  return t.ends_with("\n\n") || t.ends_with("\n\r\n");
}

bool ends_with_line_break(const Block& b) {
  if (!b.suffix.empty()) return b.suffix.ends_with('\n');
  return !b.content.empty() && b.content.ends_with('\n');
}

std::string describe(const SpliceError& error) {
  return "edit index " + std::to_string(error.position) + " out of bounds (document has " +
         std::to_string(error.count) + " blocks)";
}

}  // namespace splice

namespace {

std::string_view eol_of(bool crlf) { return crlf ? "\r\n" : "\n"; }

void end_with_line_break(Block& b, bool crlf) {
  if (!splice::ends_with_line_break(b)) b.suffix += eol_of(crlf);
}

// True when `before` followed by `last` ends in a line of only spaces and
// tabs (with its line ending, if any) that starts inside that text. A page
// text ending so can never end in a table: the parse's last block holds
// that line, and a table has no blank line.
bool ends_in_blank_line(std::string_view before, std::string_view last) {
  std::string tail;
  tail.reserve(before.size() + last.size());
  tail += before;
  tail += last;
  std::string_view line = tail;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t nl = line.rfind('\n');
  if (nl == std::string_view::npos) return false;
  line.remove_prefix(nl + 1);
  if (line.empty() && !tail.ends_with('\n')) return false;
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::expected<void, SpliceError> MarkdownPage::splice_lines(
    const std::vector<SpliceEntry>& entries) {
  const std::string_view eol = eol_of(crlf);
  // An inserted block with this page's affixes; one with a block after it
  // ends with a line break.
  auto placed = [&](const Block& block, bool followed) {
    Block b = block;
    Affixes a = b.affixes(indent, crlf);
    b.prefix = std::move(a.prefix);
    b.suffix = std::move(a.suffix);
    b.origin.reset();
    b.end_code_with_newline(crlf);
    if (followed) end_with_line_break(b, crlf);
    return b;
  };
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const SpliceEntry& entry = entries[e];
    if (auto* set = std::get_if<SpliceEntry::SetContent>(&entry.edit)) {
      if (set->at >= blocks.size()) return std::unexpected(SpliceError{set->at, blocks.size()});
      Block& b = blocks[set->at];
      b.content = set->content;
      if (b.is_list_item()) {
        b.heading_level = parse::heading_marker(b.content);
        auto q = parse::quote_marker(b.content);
        b.quote_depth = q ? std::optional<std::uint8_t>(q->level) : std::nullopt;
      }
      b.end_code_with_newline(crlf);
      if (b.kind == BlockKind::Raw && set->at + 1 < blocks.size()) {
        b.suffix = (text::is_blank(b.content) || b.content.ends_with('\n')) ? "" : std::string(eol);
      }
    } else if (auto* ins = std::get_if<SpliceEntry::Insert>(&entry.edit)) {
      if (ins->at > blocks.size()) return std::unexpected(SpliceError{ins->at, blocks.size()});
      if (ins->at > 0) end_with_line_break(blocks[ins->at - 1], crlf);
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(ins->at),
                    placed(ins->block, ins->at < blocks.size()));
    } else {
      std::size_t at = std::get<SpliceEntry::Remove>(entry.edit).at;
      if (at >= blocks.size()) return std::unexpected(SpliceError{at, blocks.size()});
      // A block removed and another inserted where it was, as a changed
      // task or heading is written: the new one takes its place, without
      // moving every block after it out and back.
      const auto* next =
          e + 1 < entries.size() ? std::get_if<SpliceEntry::Insert>(&entries[e + 1].edit) : nullptr;
      if (next != nullptr && next->at == at) {
        if (at > 0) end_with_line_break(blocks[at - 1], crlf);
        blocks[at] = placed(next->block, at + 1 < blocks.size());
        ++e;
        continue;
      }
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return {};
}

void MarkdownPage::separate_tables() {
  auto table_at = [&](std::size_t k) { return splice::table_text(blocks[k]); };
  auto is_table = [&](const Block& b) { return b.resolved_kind(false) == ResolvedKind::Table; };
  auto separate = [&](Block& b) {
    end_with_line_break(b, crlf);
    b.suffix += eol_of(crlf);
  };
  while (true) {
    if (blocks.size() < 2) return;
    bool any = false;
    for (std::size_t k = 0; k < blocks.size() && !any; ++k) any = table_at(k).has_value();
    if (!any) return;
    bool changed = false;
    for (std::size_t k = 0; k + 1 < blocks.size(); ++k) {
      auto t = table_at(k);
      if (!t || splice::ends_with_blank_line(*t)) continue;
      std::size_t j = k + 1;
      while (j < blocks.size() && blocks[j].to_markdown().empty()) ++j;
      if (j >= blocks.size() || is_table(blocks[j])) continue;
      if (ends_in_blank_line(blocks[k].to_markdown(), blocks[j].to_markdown())) continue;
      auto reread = parse::reparse_blocks(blocks, j + 1);
      if (!reread.page.blocks.empty() && is_table(reread.page.blocks.back())) {
        separate(blocks[k]);
        changed = true;
      }
    }
    // The whole page read once, to know where multi-line regions lie; read
    // again only after a block changed.
    std::optional<parse::Reparsed> whole;
    std::vector<ByteRange> regions;
    // Block k can be read on its own, as the start of a page, when the
    // reader's state at its first line is the one it starts a page in:
    // - the text before it ends with a blank line (i is the last non-empty
    //   block before k), which closes paragraphs, tables, quotes and the
    //   HTML blocks that end at a blank line;
    // - its first byte is printable and not a space, so no list item or
    //   footnote continues into it, indented code ends, and no byte-order
    //   mark or line ending is read differently at a page's start;
    // - it does not start with "---" (front matter is read only at a page's
    //   start) and ends with a line break, so its lines are whole lines of
    //   the page and the page's front matter ends where the longer read's does;
    // - no multi-line region of the whole page (fenced code, HTML, front
    //   matter, footnotes) starts before it and ends after its start.
    // Everything from that line on then reads the same as in a read from
    // the page's start, and so does the last non-blank block, if any.
    auto restart_at = [&](std::size_t i, std::size_t k) {
      const std::string own = blocks[k].to_markdown();
      const auto c = static_cast<unsigned char>(own.empty() ? ' ' : own[0]);
      if (c <= 0x20 || c >= 0x7f || own.starts_with("---") || !own.ends_with('\n')) return false;
      const std::string before = blocks[i].to_markdown();
      if (!before.ends_with('\n')) return false;
      std::size_t h = i;
      while (h > 0 && blocks[h - 1].to_markdown().empty()) --h;
      if (!ends_in_blank_line(h > 0 ? blocks[h - 1].to_markdown() : std::string(), before))
        return false;
      if (!whole) {
        whole = parse::reparse_blocks(blocks, blocks.size());
        regions.clear();
        for (const Block& b : whole->page.blocks) {
          if (b.origin) regions.push_back(*b.origin);
        }
      }
      const std::size_t at = whole->starts[k];
      auto after =
          std::upper_bound(regions.begin(), regions.end(), at,
                           [](std::size_t pos, const ByteRange& r) { return pos < r.start; });
      return after == regions.begin() || std::prev(after)->start == at ||
             std::prev(after)->end <= at;
    };
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      if (!table_at(k)) continue;
      std::size_t i = k;
      bool found = false;
      while (i-- > 0) {
        if (!blocks[i].to_markdown().empty()) {
          found = true;
          break;
        }
      }
      if (!found || is_table(blocks[i]) || splice::ends_with_blank_line(blocks[i].to_markdown()))
        continue;
      auto reads_as_table = [&](const MarkdownPage& reread) {
        const Block* last = nullptr;
        for (const Block& b : reread.blocks) {
          if (!text::is_blank(b.content)) last = &b;
        }
        if (last == nullptr) return std::optional<bool>();
        return std::optional<bool>(is_table(*last));
      };
      std::optional<bool> table_read;
      if (restart_at(i, k)) table_read = reads_as_table(parse::parse_page(blocks[k].to_markdown()));
      if (!table_read)
        table_read = reads_as_table(parse::reparse_blocks(blocks, k + 1).page).value_or(false);
      if (*table_read) continue;
      separate(blocks[i]);
      whole.reset();
      changed = true;
    }
    if (!changed) return;
  }
}

}  // namespace nolvi::markdown
