#include "markdown/math.hpp"

#include <map>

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
// run of `width` dollars (1 or 2), or npos; on a miss, `stop` is where the
// search gave up (a blank line or the end).
std::size_t find_close(std::string_view t, std::size_t open, std::size_t width, std::size_t to,
                       std::size_t& stop) {
  std::size_t i = open + width;
  while (i < to) {
    char c = t[i];
    if (c == '\\' && i + 1 < to && t[i + 1] == '$') {
      i += 2;
      continue;
    }
    if (c == '\n') {
      if (blank_line_at(t, i + 1, to)) {
        stop = i;
        return std::string_view::npos;
      }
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
  stop = to;
  return std::string_view::npos;
}

}  // namespace

std::vector<MathSpan> scan(std::string_view t, std::size_t from, std::size_t to) {
  return detail::scan(t, from, to, true);
}

std::vector<MathSpan> detail::scan(std::string_view t, std::size_t from, std::size_t to,
                                   bool skip_dead) {
  std::vector<MathSpan> spans;
  if (t.substr(from, to - from).find('$') == std::string_view::npos) return spans;
  // A search for a closer that failed also fails for every later opener of
  // the same width (or backtick run length) before the point where it gave
  // up: its scan passes that opener's start and goes on the same way. So
  // each such stretch is searched once, not once per opener.
  std::size_t math_dead_until[3] = {0, 0, 0};
  std::map<std::size_t, std::size_t> tick_dead_until;
  std::size_t i = from;
  while (i < to) {
    char c = t[i];
    if (c == '\\' && i + 1 < to && is_ascii_punct(t[i + 1])) {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t n = run_length(t, i, to, '`');
      std::size_t close = std::string_view::npos;
      if (auto dead = tick_dead_until.find(n);
          !skip_dead || dead == tick_dead_until.end() || i >= dead->second) {
        std::size_t j = i + n;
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
        if (close == std::string_view::npos) tick_dead_until[n] = std::min(j, to);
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
    std::size_t close = std::string_view::npos;
    if (!skip_dead || i >= math_dead_until[run])
      close = find_close(t, i, run, to, math_dead_until[run]);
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
