#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/export/collect/inlines/inlines.hpp"
#include "client/features/export/export.hpp"
#include "client/features/export/registry/registry.hpp"
#include "markdown/export.hpp"

// The first step of an HTML export: the page (and the pages it includes)
// as a tree of export blocks, each tagged with the construct it is drawn as
// and carrying exactly what its drawing needs, where it came from and how
// to find it again; and the rendering requests the front end must answer.
// Nothing here writes markup, and nothing fails: an asset that can't be
// used, a switched-off capability or an embed that can't be included is
// kept in the block as its cause or state.
//
//   CollectContext ctx(snapshot, options, footnotes);
//   auto roots = collect::build_outline(depths);
//   auto blocks = collect::collect_blocks(roots, snapshot.blocks, {}, ctx, folds,
//                                         HostOrigin{}, false);
//   std::vector<ArtifactRequest> requests;
//   collect::gather_requests(blocks, options, requests);
namespace nolvi::features::page_export {

struct OutlineNode {
  std::size_t index = 0;  // into the block list the outline was built from
  std::vector<OutlineNode> children;
  friend bool operator==(const OutlineNode&, const OutlineNode&) = default;
};

using Inlines = std::vector<InlineItem>;

struct TextConstruct {  // bullet and paragraph
  Inlines inlines;
  friend bool operator==(const TextConstruct&, const TextConstruct&) = default;
};
struct OrderedConstruct {
  Inlines inlines;
  std::uint64_t ordinal = 1;
  std::uint64_t digits = 0;
  friend bool operator==(const OrderedConstruct&, const OrderedConstruct&) = default;
};
struct TaskConstruct {
  Inlines inlines;
  std::uint8_t state = 0;  // todo, now, done, cancelled
  friend bool operator==(const TaskConstruct&, const TaskConstruct&) = default;
};
struct QuoteConstruct {
  Inlines inlines;
  std::uint8_t depth = 1;
  friend bool operator==(const QuoteConstruct&, const QuoteConstruct&) = default;
};
struct CalloutConstruct {
  std::string label;
  std::optional<Inlines> title;
  std::uint8_t fold = 2;   // 0 collapsed, 1 expanded, 2 none
  std::uint8_t kind = 13;  // 0 note ... 12 quote, 13 unknown
  friend bool operator==(const CalloutConstruct&, const CalloutConstruct&) = default;
};
struct RuleConstruct {
  friend bool operator==(const RuleConstruct&, const RuleConstruct&) = default;
};
struct HeadingConstruct {
  std::string id;
  Inlines inlines;
  std::uint8_t level = 1;
  friend bool operator==(const HeadingConstruct&, const HeadingConstruct&) = default;
};
struct CodeConstruct {  // code and mermaid
  std::string source;
  std::optional<std::string> language;
  std::uint32_t request_id = 0;
  friend bool operator==(const CodeConstruct&, const CodeConstruct&) = default;
};
struct MathConstruct {
  std::string tex;
  std::uint32_t request_id = 0;
  friend bool operator==(const MathConstruct&, const MathConstruct&) = default;
};
struct TableConstruct {
  std::vector<std::uint8_t> alignments;  // none, left, center, right
  std::vector<Inlines> header;
  std::vector<std::vector<Inlines>> rows;
  friend bool operator==(const TableConstruct&, const TableConstruct&) = default;
};
struct FrontmatterConstruct {
  std::string raw;
  // (key, value) or a plain line (no key).
  std::vector<std::pair<std::optional<std::string>, std::string>> rows;
  friend bool operator==(const FrontmatterConstruct&, const FrontmatterConstruct&) = default;
};
struct EmbeddedFile {
  std::string mime;
  std::string bytes;
  friend bool operator==(const EmbeddedFile&, const EmbeddedFile&) = default;
};
struct ImageConstruct {
  std::string target;
  std::string alt;
  std::variant<EmbeddedFile, DegradationCause> file;
  markdown::embed::ImageSize size;
  friend bool operator==(const ImageConstruct&, const ImageConstruct&) = default;
};
struct AudioConstruct {
  std::string target;
  std::variant<std::string, DegradationCause> source;  // "./…" address
  friend bool operator==(const AudioConstruct&, const AudioConstruct&) = default;
};
struct TransclusionConstruct {
  std::string target;
  std::optional<std::string> anchor;
  TransclusionState state = TransclusionState::Inlined;
  friend bool operator==(const TransclusionConstruct&, const TransclusionConstruct&) = default;
};
struct RawConstruct {
  std::string text;
  friend bool operator==(const RawConstruct&, const RawConstruct&) = default;
};

using Construct = std::variant<TextConstruct, OrderedConstruct, TaskConstruct, QuoteConstruct,
                               CalloutConstruct, RuleConstruct, HeadingConstruct, CodeConstruct,
                               MathConstruct, TableConstruct, FrontmatterConstruct, ImageConstruct,
                               AudioConstruct, TransclusionConstruct, RawConstruct>;

struct ExportBlock {
  BlockLocator locator;
  BlockOrigin origin;
  std::vector<ExportBlock> children;
  std::optional<std::string> anchor;
  bool collapsed = false;
  ConstructTag tag = ConstructTag::Paragraph;
  Construct construct;
  friend bool operator==(const ExportBlock&, const ExportBlock&) = default;
};

// What one export's collection reads, and its two counters.
class CollectContext {
 public:
  CollectContext(const ExportSnapshot& snapshot, const ExportOptions& options,
                 const std::set<std::string>& footnote_labels);
  CollectContext(const CollectContext&) = delete;
  CollectContext& operator=(const CollectContext&) = delete;

  const ExportSnapshot& snapshot;
  const ExportOptions& options;
  const std::set<std::string>& footnote_labels;
  const kernel::cache_db::LinkTargets& pages;
  markdown::exports::HeadingIds heading_ids;
  std::uint32_t request_counter = 0;

  Inlines inlines_of(const std::vector<markdown::inlines::InlineRun>& runs);
};

// Host block indices shown collapsed.
using FoldSet = std::set<std::size_t>;

namespace collect {

std::vector<OutlineNode> build_outline(const std::vector<std::uint64_t>& depths);
std::vector<OutlineNode> build_outline(const std::vector<markdown::Block>& blocks);

std::vector<ExportBlock> collect_blocks(const std::vector<OutlineNode>& nodes,
                                        const std::vector<markdown::Block>& blocks,
                                        const std::vector<std::uint64_t>& parent_path,
                                        CollectContext& ctx, const FoldSet& fold,
                                        const BlockOrigin& origin, bool callout_body);

// The block's construct; `first` allows front matter.
std::pair<ConstructTag, Construct> classify_block(const markdown::Block& block, bool first,
                                                  CollectContext& ctx);

// Every maximal run of ordered siblings gets the widest ordinal's digits.
void fix_ordered_digits(std::vector<ExportBlock>& siblings);

void gather_requests(const std::vector<ExportBlock>& blocks, const ExportOptions& options,
                     std::vector<ArtifactRequest>& out);

// A page name as links are looked up: trimmed and lower-cased.
std::string name_key(std::string_view name);

// The callout kinds' names, in kind order.
inline constexpr std::array<std::string_view, 13> kCalloutKinds = {
    "note",    "abstract", "info",   "todo", "tip",     "success", "question",
    "warning", "failure",  "danger", "bug",  "example", "quote"};

// The callout kind of a label (13 when unknown).
std::uint8_t callout_kind(std::string_view label);

}  // namespace collect

}  // namespace nolvi::features::page_export
