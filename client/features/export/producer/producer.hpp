#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/export/census/census.hpp"
#include "client/features/export/collect/collect.hpp"
#include "client/features/export/fulfil/fulfil.hpp"
#include "client/features/export/html/html.hpp"

// The producer draws a page's collected export blocks as the rows of the
// exported fold tree, one list item per block, and counts what became of
// every block. Each construct has one transcoder; a transcoder never fails:
// what it cannot draw in full it draws reduced, beside a note that says
// why, and the cause goes into the census.
//
//   ProducerContext ctx{closed.outcomes, options, document::document_id(digest)};
//   CensusState census;
//   auto rows = producer::produce_rows(blocks, producer::transcoder_table(), ctx, census);
namespace nolvi::features::page_export {

// What every transcoder reads: the final outcome of each artifact request,
// the export's capabilities and the document id.
struct ProducerContext {
  const std::map<std::uint32_t, FinalOutcome>& outcomes;
  const ExportOptions& options;
  std::string document_id;
};

struct TranscodeOutcome {
  RecordedOutcome kind = RecordedOutcome::Rendered;
  std::vector<DegradationCause> causes;
  std::optional<HtmlNode> row;  // none when dropped
};

using Transcoder = TranscodeOutcome (*)(const ExportBlock& block, std::vector<HtmlNode> children,
                                        const ProducerContext& ctx);

struct TranscoderRow {
  ConstructTag tag;
  Transcoder transcode;
};
using TranscoderTable = std::array<TranscoderRow, kConstructCount>;

namespace producer {

// One row per construct, in tag order.
TranscoderTable transcoder_table();

// The rows of `blocks` (children first, then the block), each outcome
// recorded in `census`.
std::vector<HtmlNode> produce_rows(const std::vector<ExportBlock>& blocks,
                                   const TranscoderTable& table, const ProducerContext& ctx,
                                   CensusState& census);
// The row of one block, as `produce_rows` draws it: a page can be written
// row by row without holding its whole tree.
std::optional<HtmlNode> produce_row(const ExportBlock& block, const TranscoderTable& table,
                                    const ProducerContext& ctx, CensusState& census);

// The rendered artifact's markup for request `id`, or why there is none.
std::variant<std::string, DegradationCause> artifact_for(
    const ProducerContext& ctx, Capability capability, std::uint32_t id,
    const std::optional<std::string>& language);

// An element whose class is "ed-block " and `classes`.
HtmlNode block_element(std::string tag, std::string_view classes);

}  // namespace producer

namespace inlines {
// The HTML of inline items, and the causes they raised, in document order.
std::vector<HtmlNode> render_items(const std::vector<InlineItem>& items, const ProducerContext& ctx,
                                   std::vector<DegradationCause>& causes);
}  // namespace inlines

}  // namespace nolvi::features::page_export
