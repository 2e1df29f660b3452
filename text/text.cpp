#include "text/text.hpp"

#include <utf8proc.h>

namespace nolvi::text {

std::size_t indent_columns(std::string_view run) {
  std::size_t w = 0;
  for (char c : run) {
    if (c == '\t') {
      w = (w & ~static_cast<std::size_t>(3)) + 4;
    } else {
      w += 1;
    }
  }
  return w;
}

std::string indent_text(IndentStyle style, std::size_t depth) {
  if (style.uses_spaces) return std::string(depth * style.width, ' ');
  return std::string(depth, '\t');
}

std::size_t level_columns(IndentStyle style) {
  std::size_t w = indent_columns(indent_text(style, 1));
  return w == 0 ? 1 : w;
}

std::string indent_for_columns(IndentStyle style, std::size_t columns) {
  std::size_t unit = level_columns(style);
  if (columns % unit == 0) return indent_text(style, columns / unit);
  return std::string(columns, ' ');
}

LineEnding line_ending_of(std::string_view line) {
  if (line.ends_with("\r\n")) return LineEnding::Crlf;
  if (line.ends_with('\n')) return LineEnding::Lf;
  return LineEnding::None;
}

std::string_view trim_line_ending(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

std::string_view leading_indent(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

std::string_view trim_leading_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

namespace {

// Calls f(piece) for each piece of `s` split after every "\n".
template <class F>
void for_each_piece(std::string_view s, F&& f) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    f(s.substr(start, end - start));
    start = end;
  }
}

std::size_t ending_len(std::string_view piece) {
  if (piece.ends_with("\r\n")) return 2;
  if (piece.ends_with('\n')) return 1;
  return 0;
}

}  // namespace

std::string indent_lines(std::string_view indent, std::string_view s) {
  if (indent.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size() + indent.size() * 8);
  for_each_piece(s, [&](std::string_view piece) {
    if (piece.size() > ending_len(piece)) out += indent;
    out += piece;
  });
  return out;
}

std::optional<std::string> dedent_lines(std::string_view indent, std::string_view s) {
  if (indent.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool ok = true;
  for_each_piece(s, [&](std::string_view piece) {
    if (!ok) return;
    std::size_t el = ending_len(piece);
    if (piece.size() == el) {
      out += piece;
      return;
    }
    if (!piece.starts_with(indent) || piece.size() - el <= indent.size()) {
      ok = false;
      return;
    }
    out += piece.substr(indent.size());
  });
  if (!ok) return std::nullopt;
  return out;
}

std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  if (n <= 0) {
    cp = 0xFFFD;
    return 1;
  }
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

std::size_t prev_char_len(std::string_view s, std::size_t pos) {
  std::size_t i = pos - 1;
  std::size_t n = 1;
  while (i > 0 && n < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++n;
  }
  if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) return 1;
  char32_t cp;
  return decode_utf8(s, i, cp) == n ? n : 1;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_letter(cp) || (cp >= '0' && cp <= '9');
  if (is_letter(cp)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    if (!is_white_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t n = prev_char_len(s, e);
    char32_t cp;
    decode_utf8(s, e - n, cp);
    if (!is_white_space(cp)) break;
    e -= n;
  }
  return s.substr(0, e);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_utf8(s, i, cp);
    if (is_white_space(cp)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace nolvi::text
