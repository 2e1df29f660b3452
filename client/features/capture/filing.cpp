/*
 * Names the day a capture files under and adds a capture to the end of a page. append_capture
 * composes the blocks, joins the anchor to the lead, splices lead and children in after the last
 * block, and then has the page indent them and rebuild their depths.
 */
#include <fmt/format.h>

#include "client/features/capture/capture.hpp"
#include "dates/calendar.hpp"
#include "markdown/splice.hpp"

namespace nolvi::features::capture {

std::string capture_day(const std::optional<std::string>& captured_at,
                        std::chrono::system_clock::time_point now,
                        std::optional<std::int32_t> offset_minutes) {
  // Only the date part is read, so a time or zone behind it does not shift the day.
  if (captured_at && captured_at->size() >= 10) {
    if (const auto day = dates::parse_iso_date(std::string_view(*captured_at).substr(0, 10))) {
      return dates::format_date(*day);
    }
  }
  using namespace std::chrono;
  // With an offset of 60, 23:30 UTC becomes 00:30 and files under the next day. Rounding down,
  // rather than toward zero, also gives the right day for times before 1970.
  const auto local = floor<seconds>(now) + minutes(offset_minutes.value_or(0));
  const auto date = dates::date_of_day(floor<days>(local).time_since_epoch().count());
  return date ? dates::format_date(*date) : std::string("1970-01-01");
}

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

  // Taken before the splice, this is the lead's index and the answer. With 3 blocks on the page
  // the lead goes to 3 and the children to 4, 5 and on.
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
  // Each insert lands at the page's end, so none can be out of bounds; the
  // page is spliced in place rather than copied to guard against it.
  if (auto spliced = page.splice_lines(entries); !spliced) {
    return std::unexpected(CommandError::editor(markdown::splice::describe(spliced.error())));
  }
  page.indent_new_blocks();
  page.rebuild_depths(start, page.blocks.size());
  return start;
}

}  // namespace nolvi::features::capture
