/*
 * A cell's text is scanned with its pipe escapes undone, and the resulting runs are then cut so
 * that the dropped backslashes return at their places. This counts on the runs' texts following
 * each other through the unescaped text without gaps.
 */
#include "markdown/table.hpp"

namespace nolvi::markdown::table {

std::vector<inlines::InlineRun> scan_cell_inlines(std::string_view content) {
  // Read "\|" as '|', remembering where each removed backslash stood.
  std::string unescaped;
  std::vector<std::size_t> removed;  // positions in `unescaped` before which a '\' stood
  unescaped.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\\' && i + 1 < content.size() && content[i + 1] == '|') {
      removed.push_back(unescaped.size());
      continue;
    }
    // Other escapes are copied as a pair, so in "\\|" the second backslash is not taken for the
    // escape of the pipe.
    if (content[i] == '\\' && i + 1 < content.size()) {
      unescaped += content[i];
      unescaped += content[++i];
      continue;
    }
    unescaped += content[i];
  }
  std::vector<inlines::InlineRun> runs = inlines::scan_inlines(unescaped);
  if (removed.empty()) return runs;
  // Map the runs back, splitting a run wherever a backslash goes back in.
  std::vector<inlines::InlineRun> out;
  std::size_t pos = 0, k = 0;
  for (inlines::InlineRun& r : runs) {
    std::size_t end = pos + r.text.size();
    std::size_t piece = pos;
    // For "a\|b" the scan sees "a|b" with a removal at 1; one run over it becomes "a", "\" and
    // "|b". A removal exactly at a run's end waits for the next run.
    while (k < removed.size() && removed[k] < end) {
      if (removed[k] > piece) {
        inlines::InlineRun part = r;
        part.text = r.text.substr(piece - pos, removed[k] - piece);
        out.push_back(std::move(part));
      }
      out.push_back(inlines::InlineRun{"\\", {}, false, false, false});
      piece = removed[k];
      ++k;
    }
    if (end > piece) {
      inlines::InlineRun part = r;
      part.text = r.text.substr(piece - pos);
      out.push_back(std::move(part));
    }
    pos = end;
  }
  while (k < removed.size()) {
    out.push_back(inlines::InlineRun{"\\", {}, false, false, false});
    ++k;
  }
  return out;
}

}  // namespace nolvi::markdown::table
