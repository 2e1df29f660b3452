#pragma once
// The baseline of a page: the mapping state that a changed page is diffed
// against, and its byte form (format 2; format 1 is read with an empty
// `observed`).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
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

// The spans of a next baseline whose blocks are those of a stored one, in
// bytes, held until the baseline is written (`codec::encode_baseline_over`):
// a span's markdown, text and kind, each when it is that of the stored block
// with the span's id (its prefix, text and suffix; its text; its kind), are
// named by that block's index rather than held again, so a page whose blocks
// are mostly as stored is held in a few bytes a block.
sync_protocol::Bytes spans_over(const std::vector<BaselineBlock>& blocks,
                                const std::vector<BaselineSpan>& spans);

namespace codec {

sync_protocol::Bytes encode_baseline(const Baseline& baseline);

// A page text and the baseline stored with it.
struct WrittenOver {
  std::string text;
  sync_protocol::Bytes baseline;
};

// For the baseline with the blocks of the stored baseline `stored`, the
// spans `spans` holds (`spans_over` over those blocks) and `observed`: the
// page text (the spans' markdown, in order) and the bytes `encode_baseline`
// gives, read from the stored bytes without decoding its blocks into
// strings: how a projection through a stored baseline is stored. Fails on
// stored bytes `decode_baseline` refuses and on span bytes that do not
// read to the end or name a block `stored` does not have.
std::expected<WrittenOver, CodecError> encode_baseline_over(
    sync_protocol::ByteView stored, sync_protocol::ByteView spans,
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
// The page text the same bytes' spans spell (their markdown, in order), for
// a caller that needs the text of a baseline it holds as stored: the rest
// read and checked likewise, so the same bytes are refused.
std::expected<std::string, CodecError> decode_baseline_text(sync_protocol::ByteView bytes);
// The same blocks owned, for a caller that keeps them (a projection's next
// baseline has the stored blocks): the rest read and checked likewise.
std::expected<std::vector<BaselineBlock>, CodecError> decode_baseline_blocks(
    sync_protocol::ByteView bytes);

}  // namespace codec
}  // namespace nolvi::sync_mappings_wire
