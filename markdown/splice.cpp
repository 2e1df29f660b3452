#include "markdown/splice.hpp"

#include "markdown/parse.hpp"
#include "text/text.hpp"

namespace nolvi::markdown {

namespace splice {

std::optional<std::string> table_text(const Block& b) {
  if (b.kind != BlockKind::Raw || b.resolved_kind(false) != ResolvedKind::Table) return std::nullopt;
  if (text::leading_indent(b.prefix).size() != b.prefix.size()) return std::nullopt;
  return text::dedent_lines(b.prefix, b.to_markdown());
}

bool ends_with_blank_line(std::string_view t) { return t.ends_with("\n\n") || t.ends_with("\n\r\n"); }

bool ends_with_line_break(const Block& b) {
  if (!b.suffix.empty()) return b.suffix.ends_with('\n');
  return !b.content.empty() && b.content.ends_with('\n');
}

}  // namespace splice

namespace {

std::string_view eol_of(bool crlf) { return crlf ? "\r\n" : "\n"; }

void end_with_line_break(Block& b, bool crlf) {
  if (!splice::ends_with_line_break(b)) b.suffix += eol_of(crlf);
}

}  // namespace

std::expected<void, SpliceError> MarkdownPage::splice_lines(const std::vector<SpliceEntry>& entries) {
  const std::string_view eol = eol_of(crlf);
  for (const SpliceEntry& entry : entries) {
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
      Block b = ins->block;
      Affixes a = b.affixes(indent, crlf);
      b.prefix = std::move(a.prefix);
      b.suffix = std::move(a.suffix);
      b.origin.reset();
      b.end_code_with_newline(crlf);
      if (ins->at < blocks.size()) end_with_line_break(b, crlf);
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(ins->at), std::move(b));
    } else {
      std::size_t at = std::get<SpliceEntry::Remove>(entry.edit).at;
      if (at >= blocks.size()) return std::unexpected(SpliceError{at, blocks.size()});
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
      auto reread = parse::reparse_blocks(blocks, j + 1);
      if (!reread.page.blocks.empty() && is_table(reread.page.blocks.back())) {
        separate(blocks[k]);
        changed = true;
      }
    }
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
      if (!found || is_table(blocks[i]) || splice::ends_with_blank_line(blocks[i].to_markdown())) continue;
      auto reread = parse::reparse_blocks(blocks, k + 1);
      const Block* last = nullptr;
      for (const Block& b : reread.page.blocks) {
        if (!text::is_blank(b.content)) last = &b;
      }
      if (last != nullptr && is_table(*last)) continue;
      separate(blocks[i]);
      changed = true;
    }
    if (!changed) return;
  }
}

}  // namespace nolvi::markdown
