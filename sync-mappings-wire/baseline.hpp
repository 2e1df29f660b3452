#pragma once
// The baseline of a page: the mapping state that a changed page is diffed
// against, and its byte form (format 2; format 1 is read with an empty
// `observed`).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync-engine/ids.hpp"
#include "sync-mappings-wire/codec_error.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::sync_mappings_wire {

inline constexpr std::uint8_t BASELINE_FORMAT = 0x02;
inline constexpr std::uint8_t BASELINE_FORMAT_V1 = 0x01;

// One block of the page's first-contact seed.
struct BaselineBlock {
  sync_engine::BlockId id = 0;
  std::string kind;  // the block's kind string
  std::string text;  // the block's content
  std::optional<sync_engine::BlockId> parent;
  std::uint64_t depth = 0;  // outline depth from the parser
  std::string prefix;
  std::string suffix;
  friend bool operator==(const BaselineBlock&, const BaselineBlock&) = default;
};

// A baseline block as stored bytes hold it: the same fields, the strings
// viewing the bytes rather than copied out of them.
struct BaselineBlockView {
  sync_engine::BlockId id = 0;
  std::string_view kind;
  std::string_view text;
  std::optional<sync_engine::BlockId> parent;
  std::uint64_t depth = 0;
  std::string_view prefix;
  std::string_view suffix;
};

// One block of the page as last seeded, ingested or projected.
struct BaselineSpan {
  sync_engine::BlockId id = 0;
  std::string markdown;  // the block rendered back to markdown
  std::string text;
  std::string kind;
  std::optional<sync_engine::BlockId> parent;
  friend bool operator==(const BaselineSpan&, const BaselineSpan&) = default;
};

struct Baseline {
  std::vector<BaselineBlock> blocks;
  std::vector<BaselineSpan> spans;
  std::map<sync_engine::ActorId, sync_engine::Hlc> observed;
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

// A span of a baseline that is written over a stored one
// (`codec::encode_baseline_over`), held without what the page text and the
// stored blocks already hold: its markdown is the next `markdown_size`
// bytes of the page text (the spans' markdown, in order, is the text), and
// a text equal to a stored block's is named by that block's index.
struct BaselineSpanOver {
  sync_engine::BlockId id = 0;
  std::uint64_t markdown_size = 0;
  std::optional<std::uint32_t> block_text;
  std::string text;  // when `block_text` is none
  std::string kind;
  std::optional<sync_engine::BlockId> parent;
};

// `spans` in that form, over the blocks they will be stored beside.
std::vector<BaselineSpanOver> spans_over(const std::vector<BaselineBlock>& blocks,
                                         std::vector<BaselineSpan> spans);

namespace codec {

sync_protocol::Bytes encode_baseline(const Baseline& baseline);

// The bytes `encode_baseline` gives for the baseline with the blocks of
// the stored baseline `stored`, the spans `spans` over `text` and
// `observed`, read from the stored bytes without decoding its blocks into
// strings: how a projection through a stored baseline is stored. Fails on
// stored bytes `decode_baseline` refuses, on spans whose markdown does not
// add up to `text`, and on a block index `stored` does not have.
std::expected<sync_protocol::Bytes, CodecError> encode_baseline_over(
    sync_protocol::ByteView stored, std::string_view text, std::span<const BaselineSpanOver> spans,
    const std::map<sync_engine::ActorId, sync_engine::Hlc>& observed);

// The two lists, read from a cursor.
sync_protocol::compact::ReadResult<std::vector<BaselineBlock>> decode_baseline_blocks(
    sync_protocol::compact::Reader& r);
sync_protocol::compact::ReadResult<std::vector<BaselineSpan>> decode_baseline_spans(
    sync_protocol::compact::Reader& r);

// A format-2 or format-1 baseline; a repeated `observed` key keeps the value
// read last; bytes after the last field are ignored.
std::expected<Baseline, CodecError> decode_baseline(sync_protocol::ByteView bytes);
// The blocks of the same bytes, for a caller that needs nothing else (a
// page rebuilt from its stored baseline), each string a view into `bytes`
// (valid while they are): the rest is read and checked as
// `decode_baseline` does, so the same bytes are refused, but not kept.
std::expected<std::vector<BaselineBlockView>, CodecError> decode_baseline_block_views(
    sync_protocol::ByteView bytes);

}  // namespace codec
}  // namespace nolvi::sync_mappings_wire
