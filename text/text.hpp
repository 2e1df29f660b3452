#pragma once

// Small text utilities shared by the page parser, the splicer and the
// editors, plus the Unicode classes (White_Space, alphanumerics, simple
// lower-casing) that every reader of user text needs in the same form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::text {

// A page's indentation unit: `width` spaces per level, or one tab per level.
struct IndentStyle {
  bool uses_spaces = true;
  std::uint8_t width = 2;

  friend bool operator==(const IndentStyle&, const IndentStyle&) = default;
};

// How one line ends.
enum class LineEnding : std::uint8_t { Lf = 0, Crlf = 1, None = 2 };

// Visual width of a run of spaces and tabs: a space adds one column, a tab
// moves to the next multiple of four.
std::size_t indent_columns(std::string_view run);
// `depth` levels of the style's indentation.
std::string indent_text(IndentStyle style, std::size_t depth);
// Columns taken by one level of the style (at least 1; a tab is 4).
std::size_t level_columns(IndentStyle style);
// Whole levels when `columns` is a multiple of one level, else that many spaces.
std::string indent_for_columns(IndentStyle style, std::size_t columns);
LineEnding line_ending_of(std::string_view line);
// Without one trailing "\n" and then without one trailing "\r".
std::string_view trim_line_ending(std::string_view s);
// The leading run of spaces and tabs.
std::string_view leading_indent(std::string_view s);
// Without the leading U+0020 characters (tabs stay).
std::string_view trim_leading_spaces(std::string_view s);
// Puts `indent` in front of every line that is more than its line ending.
std::string indent_lines(std::string_view indent, std::string_view s);
// The inverse of indent_lines; nothing when a line does not carry the
// indentation or is nothing but it.
std::optional<std::string> dedent_lines(std::string_view indent, std::string_view s);

// ---- Unicode ----

// Decodes the code point at `pos`; returns its length in bytes (1 for an
// invalid byte, which decodes as U+FFFD). `pos` must be below s.size().
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp);
// Length of the code point that ends just before `pos` (pos > 0).
std::size_t prev_char_len(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);
// The number of Unicode scalar values of UTF-8 text (bytes that do not
// continue a sequence).
std::size_t scalar_count(std::string_view s);
// A name short enough for a one-line label: the text itself when it has at
// most 24 characters (Unicode scalar values), else its first 12, "…" and its
// last 11. Cuts fall on character boundaries.
std::string ellipsize_middle(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode letters and digits (general categories L* and N*).
bool is_alphanumeric(char32_t cp);
bool is_letter(char32_t cp);
// The Unicode Alphabetic property: letters, letter numbers (Roman numerals)
// and the Other_Alphabetic marks and symbols (vowel signs, circled letters).
bool is_alphabetic(char32_t cp);
// The simple lower-case mapping (the first character of the full mapping
// for every character whose full mapping differs only by combining marks).
char32_t to_lower(char32_t cp);

bool is_ascii_space(char c);  // space, tab, LF, FF, CR
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
// True when every character is Unicode white space (also for "").
bool is_blank(std::string_view s);
bool contains_white_space(std::string_view s);
// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view s);

}  // namespace nolvi::text
