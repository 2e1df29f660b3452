#pragma once

// Edit synthesis: the page text after block-level changes, written so that
// every line the change did not touch stays byte for byte as it was.

#include "markdown/page.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolvi::markdown::synth {

struct EditorDocument {
  std::string text;
  std::vector<Block> old_blocks;
  IndentStyle style;
  bool crlf = false;
  bool outliner = false;
  std::vector<Block> working;
  // The page `open` parsed `text` into: synthesis starts from a copy of it
  // instead of parsing the text again, as long as `text` is unchanged.
  std::shared_ptr<const MarkdownPage> opened;

  static EditorDocument open(std::string_view text);
  // The same, from a parse of the page already at hand (its `source` is
  // the text).
  static EditorDocument of_page(MarkdownPage page);
};

struct IndexOutOfRange {
  std::size_t index = 0;
  std::size_t count = 0;
  friend bool operator==(const IndexOutOfRange&, const IndexOutOfRange&) = default;
};

using SynthError = std::variant<IndexOutOfRange, SpliceError>;

std::expected<std::string, SynthError> replace_block(std::string_view text, std::size_t index,
                                                     Block block);
std::expected<std::string, SynthError> insert_blocks(std::string_view text, std::size_t index,
                                                     std::vector<Block> blocks);
std::string append_title(std::string_view text, std::string_view title);
std::expected<std::string, SpliceError> synthesize(const EditorDocument& doc);
// The text `synthesize` gives for the document opened on `page` (a parse
// of `page.source`) with block `at` replaced by `block`, worked out from
// that block and the lines around it: every other line keeps its bytes.
// Nothing when only a synthesis of the whole page can tell (another kind
// or depth, a line that must move or a neighbour that changes, a table on
// the page); the caller then synthesizes. `page` is left as it was.
std::optional<std::string> replace_in_place(MarkdownPage& page, std::size_t at, Block block);

// Block equality of synthesis: every field but origin, prefix and suffix.
bool same_block(const Block& a, const Block& b);
// True when `other`, written with its canonical affixes, is the raw block's text.
bool same_raw_text(const Block& raw, const Block& other);
std::string prefix_text(const Block& block, IndentStyle style, bool crlf);

}  // namespace nolvi::markdown::synth
