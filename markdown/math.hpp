#pragma once

// The "$" delimiter rules of inline and display math, scanned over text that
// the CommonMark parser gives as inline content (paragraphs, headings).
//
// - "$$" opens display math, closed by the next unescaped "$$"; a longer run
//   of dollars is plain text.
// - A single "$" opens inline math when the next character is not white
//   space; it is closed by the next unescaped single "$" that does not
//   follow white space, and the math is not empty.
// - "\$" is a literal dollar; nothing inside a code span is math.
// - Math never spans a blank line.

#include <cstddef>
#include <string_view>
#include <vector>

namespace nolvi::markdown::math {

struct MathSpan {
  std::size_t start = 0;  // the first '$'
  std::size_t end = 0;    // just after the last '$'
  bool display = false;
  friend bool operator==(const MathSpan&, const MathSpan&) = default;
};

// Math spans of text[from, to), in order, as offsets into `text`.
std::vector<MathSpan> scan(std::string_view text, std::size_t from, std::size_t to);

namespace detail {
// The scan, optionally without skipping the searches known to fail (for
// checking that skipping them changes nothing).
std::vector<MathSpan> scan(std::string_view text, std::size_t from, std::size_t to, bool skip_dead);
}  // namespace detail

}  // namespace nolvi::markdown::math
