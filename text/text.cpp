/*
 * Provides the low-level text helpers: measuring and changing indentation, telling line endings
 * apart, walking UTF-8 forwards and backwards, classifying characters, and trimming or shortening
 * text. The functions that indent and dedent go piece by piece, each piece keeping its own ending,
 * so mixed endings survive. Walks over characters use decode_utf8 or prev_char_len, which step one
 * byte over invalid input and so make progress on malformed text. The trimming functions return
 * views into their argument, valid only as long as its storage is.
 */
#include "text/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace nolvi::text {

std::size_t indent_columns(std::string_view run) {
  std::size_t w = 0;
  for (char c : run) {
    if (c == '\t') {
      // A tab goes on to the next multiple of 4: clearing the low two bits and adding 4 takes
      // column 2 to 4, and column 4 to 8.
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
  // A space style of width 0 measures 0 columns; 1 in its place keeps indent_for_columns from
  // dividing by zero.
  return w == 0 ? 1 : w;
}

std::string indent_for_columns(IndentStyle style, std::size_t columns) {
  std::size_t unit = level_columns(style);
  // A count that is no whole number of levels becomes all spaces: with tabs, 8 columns give two
  // tabs and 6 give six spaces.
  if (columns % unit == 0) return indent_text(style, columns / unit);
  return std::string(columns, ' ');
}

LineEnding line_ending_of(std::string_view line) {
  // Tested first, because a line ending in "\r\n" also ends in "\n".
  if (line.ends_with("\r\n")) return LineEnding::Crlf;
  if (line.ends_with('\n')) return LineEnding::Lf;
  return LineEnding::None;
}

std::string_view trim_line_ending(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  // Not tied to the step above: a lone "\r" at the end goes too, though line_ending_of reports
  // None for it.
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
    // The piece includes its newline. A text ending in "\n" yields no empty piece after it, and an
    // empty text yields none at all.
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
    // A line that is nothing but its ending gets no indent, so blank lines gain no trailing white
    // space.
    if (piece.size() > ending_len(piece)) out += indent;
    out += piece;
  });
  return out;
}

std::optional<std::string> dedent_lines(std::string_view indent, std::string_view s) {
  if (indent.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // for_each_piece can't be stopped midway, so after a failure the callback lets the remaining
  // pieces go by.
  bool ok = true;
  for_each_piece(s, [&](std::string_view piece) {
    if (!ok) return;
    std::size_t el = ending_len(piece);
    if (piece.size() == el) {
      out += piece;
      return;
    }
    // Something must be left after the indent. Were "  \n" let through as "\n", indent_lines would
    // leave that line bare and could not restore it; with this rule, indenting the result by the
    // same indent gives back s.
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
    // An invalid byte reads as U+FFFD of length 1; a real U+FFFD in the text has length 3.
    cp = 0xFFFD;
    return 1;
  }
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

std::size_t prev_char_len(std::string_view s, std::size_t pos) {
  // Needs pos > 0, as the subtraction wraps otherwise.
  std::size_t i = pos - 1;
  std::size_t n = 1;
  while (i > 0 && n < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++n;
  }
  // Still on a continuation byte after the walk: no lead byte is within reach, so step back one
  // byte.
  if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) return 1;
  char32_t cp;
  // The character found must end exactly at pos. In "a\x80" with pos 2 the walk reaches 'a', which
  // decodes to 1 byte, not 2, so the stray byte is stepped over by itself.
  return decode_utf8(s, i, cp) == n ? n : 1;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  // A value above U+10FFFF encodes to zero bytes, which leaves out unchanged.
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
    // U+2000 to U+200A is one solid run; U+200B, right after it, is not white space.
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

namespace {

// Other_Alphabetic, as closed ranges in code point order.
constexpr std::pair<char32_t, char32_t> kOtherAlphabetic[] = {
    {0x0345, 0x0345},   {0x05B0, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x0657},
    {0x0659, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06E1, 0x06E4},
    {0x06E7, 0x06E8},   {0x06ED, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x073F},
    {0x07A6, 0x07B0},   {0x0816, 0x0817},   {0x081B, 0x0823},   {0x0825, 0x0827},
    {0x0829, 0x082C},   {0x08D4, 0x08DF},   {0x08E3, 0x08E9},   {0x08F0, 0x0903},
    {0x093A, 0x093B},   {0x093E, 0x094C},   {0x094E, 0x094F},   {0x0955, 0x0957},
    {0x0962, 0x0963},   {0x0981, 0x0983},   {0x09BE, 0x09C4},   {0x09C7, 0x09C8},
    {0x09CB, 0x09CC},   {0x09D7, 0x09D7},   {0x09E2, 0x09E3},   {0x0A01, 0x0A03},
    {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4C},   {0x0A51, 0x0A51},
    {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A83},   {0x0ABE, 0x0AC5},
    {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACC},   {0x0AE2, 0x0AE3},   {0x0AFA, 0x0AFC},
    {0x0B01, 0x0B03},   {0x0B3E, 0x0B44},   {0x0B47, 0x0B48},   {0x0B4B, 0x0B4C},
    {0x0B56, 0x0B57},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BBE, 0x0BC2},
    {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCC},   {0x0BD7, 0x0BD7},   {0x0C00, 0x0C03},
    {0x0C3E, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4C},   {0x0C55, 0x0C56},
    {0x0C62, 0x0C63},   {0x0C81, 0x0C83},   {0x0CBE, 0x0CC4},   {0x0CC6, 0x0CC8},
    {0x0CCA, 0x0CCC},   {0x0CD5, 0x0CD6},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D03},
    {0x0D3E, 0x0D44},   {0x0D46, 0x0D48},   {0x0D4A, 0x0D4C},   {0x0D57, 0x0D57},
    {0x0D62, 0x0D63},   {0x0D81, 0x0D83},   {0x0DCF, 0x0DD4},   {0x0DD6, 0x0DD6},
    {0x0DD8, 0x0DDF},   {0x0DF2, 0x0DF3},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E4D, 0x0E4D},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EB9},   {0x0EBB, 0x0EBC},
    {0x0ECD, 0x0ECD},   {0x0F71, 0x0F81},   {0x0F8D, 0x0F97},   {0x0F99, 0x0FBC},
    {0x102B, 0x1036},   {0x1038, 0x1038},   {0x103B, 0x103E},   {0x1056, 0x1059},
    {0x105E, 0x1060},   {0x1062, 0x1064},   {0x1067, 0x106D},   {0x1071, 0x1074},
    {0x1082, 0x108D},   {0x108F, 0x108F},   {0x109A, 0x109D},   {0x1712, 0x1713},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B6, 0x17C8},
    {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x192B},   {0x1930, 0x1938},
    {0x1A17, 0x1A1B},   {0x1A55, 0x1A5E},   {0x1A61, 0x1A74},   {0x1ABF, 0x1AC0},
    {0x1ACC, 0x1ACE},   {0x1B00, 0x1B04},   {0x1B35, 0x1B43},   {0x1B80, 0x1B82},
    {0x1BA1, 0x1BA9},   {0x1BAC, 0x1BAD},   {0x1BE7, 0x1BF1},   {0x1C24, 0x1C36},
    {0x1DE7, 0x1DF4},   {0x24B6, 0x24E9},   {0x2DE0, 0x2DFF},   {0xA674, 0xA67B},
    {0xA69E, 0xA69F},   {0xA802, 0xA802},   {0xA80B, 0xA80B},   {0xA823, 0xA827},
    {0xA880, 0xA881},   {0xA8B4, 0xA8C3},   {0xA8C5, 0xA8C5},   {0xA8FF, 0xA8FF},
    {0xA926, 0xA92A},   {0xA947, 0xA952},   {0xA980, 0xA983},   {0xA9B4, 0xA9BF},
    {0xA9E5, 0xA9E5},   {0xAA29, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4D},
    {0xAA7B, 0xAA7D},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABE},   {0xAAEB, 0xAAEF},   {0xAAF5, 0xAAF5},   {0xABE3, 0xABEA},
    {0xFB1E, 0xFB1E},   {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A0F}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC}, {0x11000, 0x11002},
    {0x11038, 0x11045}, {0x11073, 0x11074}, {0x11082, 0x11082}, {0x110B0, 0x110B8},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x11132}, {0x11145, 0x11146},
    {0x11180, 0x11182}, {0x111B3, 0x111BF}, {0x111CE, 0x111CF}, {0x1122C, 0x11234},
    {0x11237, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112E8}, {0x11300, 0x11303},
    {0x1133E, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C}, {0x11357, 0x11357},
    {0x11362, 0x11363}, {0x11435, 0x11441}, {0x11443, 0x11445}, {0x114B0, 0x114C1},
    {0x115AF, 0x115B5}, {0x115B8, 0x115BE}, {0x115DC, 0x115DD}, {0x11630, 0x1163E},
    {0x11640, 0x11640}, {0x116AB, 0x116B5}, {0x1171D, 0x1172A}, {0x1182C, 0x11838},
    {0x11930, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x11940, 0x11940},
    {0x11942, 0x11942}, {0x119D1, 0x119D7}, {0x119DA, 0x119DF}, {0x119E4, 0x119E4},
    {0x11A01, 0x11A0A}, {0x11A35, 0x11A39}, {0x11A3B, 0x11A3E}, {0x11A51, 0x11A5B},
    {0x11A8A, 0x11A97}, {0x11C2F, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D41}, {0x11D43, 0x11D43}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D96}, {0x11EF3, 0x11EF6}, {0x16F4F, 0x16F4F},
    {0x16F51, 0x16F87}, {0x16F8F, 0x16F92}, {0x16FF0, 0x16FF1}, {0x1BC9E, 0x1BC9E},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E947, 0x1E947}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

}  // namespace

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return is_letter(cp);
  if (is_letter(cp)) return true;
  if (cp < 0x110000 && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_NL)
    return true;
  // Finds the first range that starts after cp, so the one before it is the only one that can hold
  // cp; the table must stay sorted and free of overlaps. For U+05BE that is 05B0 to 05BD, which
  // ends too early, so the answer is false.
  auto it = std::upper_bound(std::begin(kOtherAlphabetic), std::end(kOtherAlphabetic), cp,
                             [](char32_t c, const auto& r) { return c < r.first; });
  // Below U+0345, the first entry, there is no earlier range to look at.
  return it != std::begin(kOtherAlphabetic) && cp <= std::prev(it)->second;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_letter(cp) || (cp >= '0' && cp <= '9');
  if (is_letter(cp)) return true;
  // kOtherAlphabetic is not consulted here, so a combining mark such as U+0345 is alphabetic yet
  // not alphanumeric.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // One character in, one out: U+0130 becomes a plain i, and a capital sigma gets the same small
  // form wherever it stands. to_lower_full handles both in full.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes are skipped, so a character counts once, by its first byte. A stray
    // continuation byte counts as nothing here but as one character in ellipsize_middle.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string ellipsize_middle(std::string_view s) {
  // 12 + 1 + 11 = 24, so a shortened text comes out exactly at the limit.
  constexpr std::size_t kMax = 24, kHead = 12, kTail = 11;
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    char32_t cp = 0;
    i += decode_utf8(s, i, cp);
  }
  if (starts.size() <= kMax) return std::string(s);
  std::string out(s.substr(0, starts[kHead]));
  out += "\u2026";
  out += s.substr(starts[starts.size() - kTail]);
  return out;
}

// Unlike is_white_space, this leaves out the vertical tab.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    // An invalid byte decodes to U+FFFD, which is no white space, so trimming stops there.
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
    // Bytes of multi-byte UTF-8 characters are 0x80 or above and miss this range, so they pass
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace nolvi::text
