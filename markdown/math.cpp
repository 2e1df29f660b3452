#include "markdown/math.hpp"

#include "text/text.hpp"

namespace nolvi::markdown::math {

namespace {

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// True when the line that starts at `pos` (just after a "\n") is blank.
bool blank_line_at(std::string_view t, std::size_t pos, std::size_t to) {
  while (pos < to && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
  return pos >= to || t[pos] == '\n' || (t[pos] == '\r' && pos + 1 < to && t[pos + 1] == '\n');
}

std::size_t run_length(std::string_view t, std::size_t pos, std::size_t to, char c) {
  std::size_t n = 0;
  while (pos + n < to && t[pos + n] == c) ++n;
  return n;
}

bool white_at(std::string_view t, std::size_t pos) {
  char32_t cp;
  text::decode_utf8(t, pos, cp);
  return text::is_white_space(cp);
}

bool white_before(std::string_view t, std::size_t pos) {
  std::size_t n = text::prev_char_len(t, pos);
  char32_t cp;
  text::decode_utf8(t, pos - n, cp);
  return text::is_white_space(cp);
}

// The position after the closing delimiter of math opened at `open` with a
// run of `width` dollars (1 or 2), or npos.
std::size_t find_close(std::string_view t, std::size_t open, std::size_t width, std::size_t to) {
  std::size_t i = open + width;
  while (i < to) {
    char c = t[i];
    if (c == '\\' && i + 1 < to && t[i + 1] == '$') {
      i += 2;
      continue;
    }
    if (c == '\n') {
      if (blank_line_at(t, i + 1, to)) return std::string_view::npos;
      ++i;
      continue;
    }
    if (c != '$') {
      ++i;
      continue;
    }
    std::size_t run = run_length(t, i, to, '$');
    if (run == width) {
      if (width == 2) return i + 2;
      if (i > open + 1 && !white_before(t, i)) return i + 1;
    }
    i += run;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<MathSpan> scan(std::string_view t, std::size_t from, std::size_t to) {
  std::vector<MathSpan> spans;
  if (t.substr(from, to - from).find('$') == std::string_view::npos) return spans;
  std::size_t i = from;
  while (i < to) {
    char c = t[i];
    if (c == '\\' && i + 1 < to && is_ascii_punct(t[i + 1])) {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t n = run_length(t, i, to, '`');
      std::size_t j = i + n;
      std::size_t close = std::string_view::npos;
      while (j < to) {
        if (t[j] == '`') {
          std::size_t m = run_length(t, j, to, '`');
          if (m == n) {
            close = j + m;
            break;
          }
          j += m;
        } else if (t[j] == '\n' && blank_line_at(t, j + 1, to)) {
          break;
        } else {
          ++j;
        }
      }
      i = close == std::string_view::npos ? i + n : close;
      continue;
    }
    if (c != '$') {
      ++i;
      continue;
    }
    std::size_t run = run_length(t, i, to, '$');
    if (run > 2) {
      i += run;
      continue;
    }
    if (run == 1 && (i + 1 >= to || white_at(t, i + 1))) {
      ++i;
      continue;
    }
    std::size_t close = find_close(t, i, run, to);
    if (close == std::string_view::npos) {
      i += run;
      continue;
    }
    spans.push_back(MathSpan{i, close, run == 2});
    i = close;
  }
  return spans;
}

}  // namespace nolvi::markdown::math
