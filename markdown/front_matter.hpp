#pragma once

// Front matter (a block of "key: value" lines between "---" fences at the
// top of a page), the page mode it declares, and callout headers of quotes.

#include "markdown/page.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::markdown {

namespace front_matter {

// "---" or "..." when the line is a fence line.
std::optional<std::string_view> fence_line(std::string_view line);

struct Parsed {
  // The text split after every "\n" (endings kept).
  std::vector<std::string_view> lines;
  // Index of the closing fence line in `lines`.
  std::size_t closing = 0;
};

std::optional<Parsed> parse(std::string_view text);
// Where the front matter at the top of `text` ends (after its closing
// fence's line), 0 without any: what parse() finds, reading no further.
std::size_t end_of(std::string_view text);
bool is_front_matter(std::string_view text);

enum class PageMode : std::uint8_t { Absent = 0, Document = 1, Outliner = 2, Unrecognised = 3 };

PageMode page_mode(const Block* first_block);

}  // namespace front_matter

using front_matter::PageMode;

namespace callout {

struct Callout {
  std::string kind;
  std::optional<std::string> title;
  std::size_t header_len = 0;
  std::uint8_t fold = 2;  // 0 '-', 1 '+', 2 none
  friend bool operator==(const Callout&, const Callout&) = default;
};

std::optional<Callout> parse(std::string_view content);

}  // namespace callout

}  // namespace nolvi::markdown
