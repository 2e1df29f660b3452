/*
 * Recognises the fenced front matter at the top of a page, reads the page mode from it, and parses
 * the "[!kind]" header that turns a quote into a callout. parse() splits the whole text into lines
 * and end_of() walks it line by line, but both apply the same tests in the same order, so a change
 * to one belongs in the other too. page_mode() builds on parse() and looks at the lines between
 * the fences. The line views handed out point into the caller's text, which has to outlive them.
 */
#include "markdown/front_matter.hpp"

#include "markdown/inline.hpp"

namespace nolvi::markdown {

namespace front_matter {

namespace {

// A final "\n" adds no empty line after it: "a\nb\n" gives "a\n" and "b\n", and empty text gives
// no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

bool only_ascii_space(std::string_view s) {
  for (char c : s) {
    if (!text::is_ascii_space(c)) return false;
  }
  return true;
}

bool is_blank_line(std::string_view line) {
  for (char c : text::trim_line_ending(line)) {
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

// Spaces may follow the three characters, anything else may not: "---  " is a fence, "----" and a
// "---" with a tab are not. The result views a literal, so it does not depend on the life of
// `line`.
std::optional<std::string_view> fence_line(std::string_view line) {
  std::string_view fence;
  if (line.starts_with("---")) {
    fence = "---";
  } else if (line.starts_with("...")) {
    fence = "...";
  } else {
    return std::nullopt;
  }
  std::string_view rest = text::trim_line_ending(line).substr(3);
  for (char c : rest) {
    if (c != ' ') return std::nullopt;
  }
  return fence;
}

std::optional<Parsed> parse(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  Parsed p;
  p.lines = split_lines(text);
  // The opening fence allows any ASCII white space after the dashes, which is looser than the
  // spaces fence_line() allows on the closing one.
  if (p.lines.size() < 2 || !p.lines[0].starts_with("---") ||
      !only_ascii_space(p.lines[0].substr(3))) {
    return std::nullopt;
  }
  // A blank line or another fence right after the first means the "---" opens no front matter, so
  // "---\n---\n" has none.
  if (fence_line(p.lines[1]) || is_blank_line(p.lines[1])) return std::nullopt;
  for (std::size_t i = 1; i < p.lines.size(); ++i) {
    auto fence = fence_line(p.lines[i]);
    if (!fence) continue;
    // A "..." line met before the closing "---" rejects the whole block instead of closing it.
    if (*fence != "---") return std::nullopt;
    p.closing = i;
    return p;
  }
  return std::nullopt;
}

std::size_t end_of(std::string_view text) {
  if (!text.starts_with("---")) return 0;
  std::size_t pos = 0;
  // The next line, its ending kept; empty past the end.
  auto next = [&] {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    return line;
  };
  const std::string_view first = next();
  if (!only_ascii_space(first.substr(3)) || pos == text.size()) return 0;
  const std::string_view second = next();
  if (fence_line(second) || is_blank_line(second)) return 0;
  while (pos < text.size()) {
    auto fence = fence_line(next());
    if (!fence) continue;
    // `pos` already stands after the fence's line: "---\na: b\n---\nText" gives 4 + 5 + 4 = 13.
    return *fence == "---" ? pos : 0;
  }
  return 0;
}

bool is_front_matter(std::string_view text) { return end_of(text) > 0; }

PageMode page_mode(const Block* first) {
  if (first == nullptr || first->resolved_kind(true) != ResolvedKind::FrontMatter) {
    return PageMode::Absent;
  }
  // The result is used without a test, so this relies on parse() accepting the text of a block
  // that resolved to FrontMatter.
  auto parsed = parse(first->content);
  for (std::size_t i = 1; i < parsed->closing; ++i) {
    std::string_view line = text::trim_line_ending(parsed->lines[i]);
    // The key has to start the line, in any letter case, and the first such line decides. A bare
    // "mode:" has an empty value and gives Unrecognised, not Absent.
    if (line.size() <= 4 || text::ascii_lower(line.substr(0, 5)) != "mode:") continue;
    std::string value = text::ascii_lower(text::trim_white_space(line.substr(5)));
    if (value == "document") return PageMode::Document;
    if (value == "outliner") return PageMode::Outliner;
    return PageMode::Unrecognised;
  }
  return PageMode::Absent;
}

}  // namespace front_matter

namespace callout {

std::optional<Callout> parse(std::string_view content) {
  // The trailing anchor is cut off first, or it would end up in the title.
  std::string_view s = inlines::split_anchor(content).content;
  if (!s.starts_with("[!")) return std::nullopt;
  std::size_t close = s.find(']', 2);
  if (close == std::string_view::npos || close == 2) return std::nullopt;
  std::string_view kind = s.substr(2, close - 2);
  if (text::contains_white_space(kind)) return std::nullopt;
  Callout c;
  c.kind = std::string(kind);
  // The 3 counts "[!" and "]". For "[!note]- Plan" the length is 4 + 3 = 7, then 8 with the fold
  // sign, and the title is "Plan".
  c.header_len = kind.size() + 3;
  std::string_view rest = s.substr(close + 1);
  if (rest.empty()) return c;
  if (rest[0] == '-' || rest[0] == '+') {
    c.fold = rest[0] == '-' ? 0 : 1;
    c.header_len += 1;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return c;
  char32_t cp;
  text::decode_utf8(rest, 0, cp);
  // Text glued to the header makes it no callout: "[!note]x" is refused, "[!note] x" is not.
  if (!text::is_white_space(cp)) return std::nullopt;
  std::string_view title = text::trim_white_space(rest);
  if (!title.empty()) c.title = std::string(title);
  return c;
}

}  // namespace callout

}  // namespace nolvi::markdown
