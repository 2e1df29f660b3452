#pragma once

// The dialect rules an HTML export of a page shares with the editor: heading
// ids and their per-export counter, display math, front matter rows, table
// cells, the order in which a list item or paragraph is tested for an
// image, an audio file, a note embed or an empty quote line, and the
// address of a file written beside the export. Nothing here knows of
// assets or export options; the export's collection is built on these.
//
//   exports::HeadingIds ids;
//   std::string id = ids.next(exports::heading_slug("Intro"));   // "intro"
//   auto shape = exports::line_shape(block);                     // image, audio, ...

#include "markdown/embed.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"
#include "markdown/table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolvi::markdown::exports {

struct FrontMatterRow {
  std::optional<std::string> key;
  std::string value;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  bool plain = false;
  friend bool operator==(const FrontMatterRow&, const FrontMatterRow&) = default;
};

// The id of a heading from its plain text: letters and digits lower-cased,
// blanks, "-" and "_" as "-", the rest dropped, "-" trimmed; "section"
// when nothing is left.
std::string heading_slug(std::string_view plain_text);

// Ids used so far in one export: the first use of a slug keeps it, the
// n-th gets "-n".
class HeadingIds {
 public:
  std::string next(const std::string& slug);

 private:
  std::map<std::string, std::uint32_t> uses_;
};

// The TeX of a raw block that is one display math span and white space.
std::optional<std::string> display_math_source(std::string_view raw_content);

std::vector<FrontMatterRow> front_matter_rows(std::string_view front_matter);

// A pipe table's alignments and cells as inline runs, the delimiter row left
// out; none when the text is not a table.
struct TableCells {
  std::vector<table::Alignment> alignments;
  std::vector<std::vector<inlines::InlineRun>> header;
  std::vector<std::vector<std::vector<inlines::InlineRun>>> rows;
};
std::optional<TableCells> table_cells(std::string_view text);

// What a list item or paragraph holds, tested in this order: an image
// embed, an audio embed, then (paragraphs only) a whole-line note embed
// and an empty quote line ("> >" and nothing else); else text.
struct TextLine {
  friend bool operator==(const TextLine&, const TextLine&) = default;
};
struct EmptyQuoteLine {
  std::uint8_t depth = 1;
  friend bool operator==(const EmptyQuoteLine&, const EmptyQuoteLine&) = default;
};
struct AudioLine {
  std::string target;
  friend bool operator==(const AudioLine&, const AudioLine&) = default;
};
using LineShape =
    std::variant<TextLine, embed::ImageEmbed, AudioLine, embed::EmbedLine, EmptyQuoteLine>;
LineShape line_shape(const Block& block);

// "./" and the path with "?", "\", "#" and "%" percent-encoded.
std::string relative_address(std::string_view target);

}  // namespace nolvi::markdown::exports
