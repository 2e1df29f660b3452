/*
 * Converts page text between UTF-8 and UTF-32, where one element is one character; a UTF-8
 * character takes at least one byte, so the byte count bounds the reserve.
 */
#include "sync-mappings/text.hpp"

#include "sync-engine/utf8.hpp"
#include "text/text.hpp"

namespace nolvi::sync_mappings {

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Markdown is mostly ASCII, which decodes to itself.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++pos;
      continue;
    }
    char32_t cp = 0;
    // A returned length of 0 would keep this loop from ending.
    pos += nolvi::text::decode_utf8(text, pos, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view chars) { return sync_engine::utf8::encode(chars); }

}  // namespace nolvi::sync_mappings
