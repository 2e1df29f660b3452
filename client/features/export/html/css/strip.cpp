#include "client/features/export/html/css/css.hpp"

namespace nolvi::features::page_export::css {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of the string whose opening quote is at `i`: one past its
// closing quote, the line feed that ends it, or the sheet's end.
std::size_t string_end(std::string_view s, std::size_t i) {
  const char quote = s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == quote || s[j] == '\n') {
      return j + 1;
    }
  }
  return s.size();
}

// Whether the "(" at `i` opens an address: "url" right before it, in any
// letter case.
bool opens_address(std::string_view s, std::size_t i) {
  return i >= 3 && lower(s[i - 3]) == 'u' && lower(s[i - 2]) == 'r' && lower(s[i - 1]) == 'l';
}

}  // namespace

std::string strip_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t end = string_end(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else if (c == '(' && opens_address(s, i)) {
      std::size_t j = i + 1;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        // A quoted address: the quote is read as a string on the next turn.
        out.append(s.substr(i, j - i));
        i = j;
        continue;
      }
      std::size_t end = j;
      while (end < s.size() && s[end] != ')') end += s[end] == '\\' ? 2 : 1;
      end = end < s.size() ? end + 1 : s.size();
      out.append(s.substr(i, end - i));
      i = end;
    } else if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace nolvi::features::page_export::css
