/*
 * Builds quoted diagnostic text in one pass over the bytes. Apart from the C1 pairs, bytes from
 * 0x80 up are copied as they are, so UTF-8 is neither decoded nor checked. The optional form wraps
 * the same result, which keeps an empty string, Some(""), distinct from None.
 */
#include "client/base/debug_quote.hpp"

#include <fmt/format.h>

namespace nolvi::base {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A C1 control (U+0080..U+009F, two bytes C2 80..C2 9F) prints nothing
    // visible either, so it is escaped like the ASCII controls.
    if (static_cast<unsigned char>(c) == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quote_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(std::string_view(*text)) + ")" : std::string("None");
}

}  // namespace nolvi::base
