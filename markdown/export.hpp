#pragma once

// The block collection of the HTML export: each block of a page becomes one
// export construct (list items, headings with their anchor ids, code and
// diagrams, tables, front matter rows, display math, images, audio and
// transclusions). Rendering the constructs belongs to the export itself.

#include "markdown/embed.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"
#include "markdown/table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nolvi::markdown::exports {

// Kinds the user chose to include that this step looks up.
enum class IncludedKind : std::uint8_t { Audio = 0, Transclusion = 1 };

struct AssetBytes {
  std::string bytes;
  std::uint64_t size = 0;
};
enum class AssetMarker : std::uint8_t { Refused = 0, Skipped = 1 };
using AssetEntry = std::variant<AssetBytes, AssetMarker>;

struct ExportCollectState {
  // Image and audio targets as written; a missing file has no entry.
  std::map<std::string, AssetEntry> assets;
  // The export's outcome for a transclusion's (target, fragment).
  std::map<std::pair<std::string, std::optional<std::string>>, std::uint8_t> transclusions;
  // Shared by code blocks, diagrams, display math and inline math.
  std::uint32_t artifact_counter = 0;
  std::map<std::string, std::uint32_t> heading_ids;
  std::vector<std::string> large_assets;
  std::vector<IncludedKind> included;

  bool includes(IncludedKind kind) const;
  std::uint32_t next_artifact() { return artifact_counter++; }
};

struct ExportInline {
  enum class Kind : std::uint8_t {
    Text,
    Code,
    Strong,
    Em,
    Strike,
    Highlight,
    Link,
    Wikilink,
    Tag,
    Math,
    FootnoteRef
  };
  Kind kind = Kind::Text;
  std::string text;    // text, code, math source, tag name, footnote label
  std::string target;  // link destination, wikilink page
  std::optional<std::string> anchor;
  bool embed = false;
  std::uint32_t artifact = 0;  // math
  std::vector<ExportInline> children;
  friend bool operator==(const ExportInline&, const ExportInline&) = default;
};
using Inlines = std::vector<ExportInline>;

struct FrontMatterRow {
  std::optional<std::string> key;
  std::string value;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  bool plain = false;
  friend bool operator==(const FrontMatterRow&, const FrontMatterRow&) = default;
};

enum class AssetOutcome : std::uint8_t {
  Included,
  Missing,
  Refused,
  Skipped,
  NotIncluded,
  TooLarge
};

struct BulletItem {
  Inlines inlines;
};
struct OrderedItem {
  std::uint64_t number = 1;
  Inlines inlines;
};
struct TaskItem {
  TaskState state = TaskState::Todo;
  Inlines inlines;
};
struct ParagraphBlock {
  Inlines inlines;
};
struct QuoteLine {
  std::uint8_t depth = 1;
  Inlines inlines;
};
struct RuleBlock {};
struct HeadingBlock {
  std::uint8_t level = 1;
  std::string anchor_id;
  Inlines inlines;
};
struct CodeBlock {
  std::string code;
  std::optional<std::string> lang;
  std::uint32_t artifact = 0;
};
struct Diagram {
  std::string code;
  std::uint32_t artifact = 0;
};
struct TableBlock {
  std::vector<table::Alignment> alignments;
  std::vector<Inlines> header;
  std::vector<std::vector<Inlines>> rows;
};
struct FrontMatterBlock {
  std::string text;
  std::vector<FrontMatterRow> rows;
};
struct DisplayMath {
  std::string source;
  std::uint32_t artifact = 0;
};
struct ImageBlock {
  std::string target;
  std::string alt;
  embed::ImageSize size;
  AssetOutcome outcome = AssetOutcome::Missing;
  std::string address;  // "./..." when included
};
struct AudioBlock {
  std::string target;
  AssetOutcome outcome = AssetOutcome::NotIncluded;
  std::optional<std::uint64_t> size;
};
struct Transclusion {
  std::string target;
  std::optional<std::string> fragment;
  std::optional<std::uint8_t> outcome;
};
struct RawText {
  std::string text;
};

using ExportConstruct =
    std::variant<BulletItem, OrderedItem, TaskItem, ParagraphBlock, QuoteLine, RuleBlock,
                 HeadingBlock, CodeBlock, Diagram, TableBlock, FrontMatterBlock, DisplayMath,
                 ImageBlock, AudioBlock, Transclusion, RawText>;

// Whether the block is the page's first (front matter is read only there).
ExportConstruct collect_block(const Block& block, ExportCollectState& state, bool first = false);
Inlines collect_inlines(const std::vector<inlines::InlineRun>& runs, ExportCollectState& state);
Inlines block_inlines(const Block& block, ExportCollectState& state);
std::string inline_plain_text(const Inlines& items);
ExportConstruct raw_construct(std::string_view text);

std::string heading_slug(std::string_view plain_text);
std::string relative_address(std::string_view target);
std::vector<FrontMatterRow> front_matter_rows(std::string_view front_matter);
std::optional<std::string> display_math_source(std::string_view raw_content);

}  // namespace nolvi::markdown::exports
