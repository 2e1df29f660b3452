#include "markdown/inline.hpp"

namespace nolvi::markdown::inlines {

std::optional<BlockAnchor> find_block_anchor(std::string_view text) {
  std::size_t pos = text.rfind(" ^");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(pos + 2);
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  return BlockAnchor{pos, id};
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
