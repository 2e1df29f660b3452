#include <fmt/format.h>

#include "client/features/capture/capture.hpp"

namespace nolvi::features::capture {

Result<std::size_t> append_capture(markdown::MarkdownPage& page, const CaptureRecord& record,
                                   const std::vector<std::string>& picture_paths) {
  // A page with no text has no style of its own to keep.
  if (page.source.empty() && page.blocks.empty()) page.indent = markdown::IndentStyle{};
  const PageStyle style{page.indent.uses_spaces, page.indent.width, page.crlf};
  std::optional<CaptureBlocks> blocks = compose_capture(record, style, picture_paths);
  if (!blocks) {
    return std::unexpected(
        CommandError::editor(fmt::format("capture `{}` has nothing to file", record.id)));
  }
  const std::optional<std::string> anchor = capture_anchor(record.id);
  if (!anchor) {
    return std::unexpected(
        CommandError::editor(fmt::format("`{}` is not a well-formed block-anchor id", record.id)));
  }

  const std::size_t start = page.blocks.size();
  markdown::Block lead;
  lead.kind = markdown::BlockKind::Bullet;
  lead.content = blocks->lead + *anchor;
  std::vector<markdown::SpliceEntry> entries;
  entries.reserve(blocks->children.size() + 1);
  entries.push_back(markdown::SpliceEntry{markdown::SpliceEntry::Insert{start, std::move(lead)}});
  for (std::size_t k = 0; k < blocks->children.size(); ++k) {
    entries.push_back(markdown::SpliceEntry{
        markdown::SpliceEntry::Insert{start + 1 + k, std::move(blocks->children[k])}});
  }
  markdown::MarkdownPage edited = page;
  if (auto spliced = edited.splice_lines(entries); !spliced) {
    return std::unexpected(
        CommandError::editor(fmt::format("edit index {} out of bounds (document has {} blocks)",
                                         spliced.error().position, spliced.error().count)));
  }
  edited.indent_new_blocks();
  edited.rebuild_depths(start, edited.blocks.size());
  page = std::move(edited);
  return start;
}

}  // namespace nolvi::features::capture
