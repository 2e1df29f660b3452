#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/features/capture/capture.hpp"
#include "markdown/parse.hpp"

// Files a capture at the end of a page the way the inbox drain does, so
// tests can compare whole filed lines.
namespace nolvi::features::capture::test {

inline PageStyle style_of(const markdown::MarkdownPage& page) {
  return PageStyle{page.indent.uses_spaces, page.indent.width, page.crlf};
}

// The page text with the capture filed at its end; "<nothing>" when the
// capture files nothing and "<splice error>" when the blocks don't fit.
inline std::string filed(const CaptureRecord& record, std::string_view page_text,
                         const std::vector<std::string>& pictures = {}) {
  markdown::MarkdownPage page = markdown::parse::parse_page(page_text);
  if (page_text.empty()) page.indent = markdown::IndentStyle{};
  const std::optional<CaptureBlocks> blocks = compose_capture(record, style_of(page), pictures);
  if (!blocks) return "<nothing>";
  markdown::Block lead;
  lead.kind = markdown::BlockKind::Bullet;
  lead.content = blocks->lead + *capture_anchor(record.id);
  std::vector<markdown::SpliceEntry> entries;
  const std::size_t start = page.blocks.size();
  entries.push_back(markdown::SpliceEntry{markdown::SpliceEntry::Insert{start, lead}});
  for (std::size_t k = 0; k < blocks->children.size(); ++k) {
    entries.push_back(
        markdown::SpliceEntry{markdown::SpliceEntry::Insert{start + 1 + k, blocks->children[k]}});
  }
  if (!page.splice_lines(entries)) return "<splice error>";
  page.indent_new_blocks();
  page.rebuild_depths(start, page.blocks.size());
  return page.to_markdown();
}

}  // namespace nolvi::features::capture::test
