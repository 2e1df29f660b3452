#include "markdown/inline.hpp"

namespace nolvi::markdown::inlines {

std::optional<BlockAnchor> find_block_anchor(std::string_view text) {
  // The anchor is the text after the last " ^", all digits and lower-case
  // letters: it ends the text, so it is read from the end, without a search
  // through the whole block.
  std::size_t start = text.size();
  while (start > 0) {
    const char c = text[start - 1];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) break;
    --start;
  }
  if (start == text.size() || start < 2 || text.substr(start - 2, 2) != " ^") return std::nullopt;
  return BlockAnchor{start - 2, text.substr(start)};
}

AnchorSplit split_anchor(std::string_view text) {
  auto a = find_block_anchor(text);
  if (!a) return AnchorSplit{text, {}};
  return AnchorSplit{text.substr(0, a->pos), text.substr(a->pos)};
}

std::size_t find_backtick_run(std::string_view text, std::size_t from, std::size_t to,
                              std::size_t n) {
  std::size_t i = from;
  while (i < to) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t m = 0;
    while (i + m < to && text[i + m] == '`') ++m;
    if (m == n) return i;
    i += m;
  }
  return std::string_view::npos;
}

}  // namespace nolvi::markdown::inlines
