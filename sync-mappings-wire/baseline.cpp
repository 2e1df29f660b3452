#include "sync-mappings-wire/baseline.hpp"

#include <unordered_map>

#include "sync-mappings-wire/blob_reading.hpp"
#include "sync-mappings-wire/wire_types.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_mappings_wire::codec {

namespace compact = sync_protocol::compact;
using compact::ReadResult;

namespace {

// The one statement of the layout each written field keeps, for the
// encoder of a whole baseline and the one over stored blocks.
template <class Block>
void write_block(compact::Writer& w, const Block& b) {
  w.u64(b.id);
  w.text(b.kind);
  w.text(b.text);
  wire::write_optional_u64(w, b.parent);
  w.u64(b.depth);
  w.text(b.prefix);
  w.text(b.suffix);
}

void write_span(compact::Writer& w, std::uint64_t id, std::string_view markdown,
                std::string_view text, std::string_view kind,
                const std::optional<std::uint64_t>& parent) {
  w.u64(id);
  w.text(markdown);
  w.text(text);
  w.text(kind);
  wire::write_optional_u64(w, parent);
}

void write_observed(compact::Writer& w,
                    const std::map<sync_engine::ActorId, sync_engine::Hlc>& observed) {
  w.count(observed.size());
  for (const auto& [actor, clock] : observed) {
    w.u64(actor);
    wire::write_hlc(w, clock);
  }
}

}  // namespace

sync_protocol::Bytes encode_baseline(const Baseline& baseline) {
  compact::Writer w(BASELINE_FORMAT);
  w.count(baseline.blocks.size());
  for (const auto& b : baseline.blocks) write_block(w, b);
  w.count(baseline.spans.size());
  for (const auto& s : baseline.spans) write_span(w, s.id, s.markdown, s.text, s.kind, s.parent);
  write_observed(w, baseline.observed);
  return w.take();
}

namespace {

// The one statement of a block's layout, for the decode that keeps the
// blocks and the one that only views them.
ReadResult<BaselineBlockView> read_block(compact::Reader& r) {
  NOLVI_READ(id, r.u64());
  NOLVI_READ(kind, r.text_view());
  NOLVI_READ(text, r.text_view());
  NOLVI_READ(parent, wire::read_optional_u64(r));
  NOLVI_READ(depth, r.u64());
  NOLVI_READ(prefix, r.text_view());
  NOLVI_READ(suffix, r.text_view());
  return BaselineBlockView{id, kind, text, parent, depth, prefix, suffix};
}

}  // namespace

ReadResult<std::vector<BaselineBlock>> decode_baseline_blocks(compact::Reader& r) {
  return r.list<BaselineBlock>([](compact::Reader& rr) -> ReadResult<BaselineBlock> {
    NOLVI_READ(b, read_block(rr));
    return BaselineBlock{b.id,    std::string(b.kind),   std::string(b.text),  b.parent,
                         b.depth, std::string(b.prefix), std::string(b.suffix)};
  });
}

namespace {

// A span as its bytes hold it: the one statement of a span's layout, for
// the decode that keeps the spans and the one that only checks them.
struct SpanFields {
  std::uint64_t id;
  std::string_view markdown;
  std::string_view text;
  std::string_view kind;
  std::optional<std::uint64_t> parent;
};

ReadResult<SpanFields> read_span(compact::Reader& r) {
  NOLVI_READ(id, r.u64());
  NOLVI_READ(markdown, r.text_view());
  NOLVI_READ(text, r.text_view());
  NOLVI_READ(kind, r.text_view());
  NOLVI_READ(parent, wire::read_optional_u64(r));
  return SpanFields{id, markdown, text, kind, parent};
}

}  // namespace

ReadResult<std::vector<BaselineSpan>> decode_baseline_spans(compact::Reader& r) {
  return r.list<BaselineSpan>([](compact::Reader& rr) -> ReadResult<BaselineSpan> {
    NOLVI_READ(s, read_span(rr));
    return BaselineSpan{s.id, std::string(s.markdown), std::string(s.text), std::string(s.kind),
                        s.parent};
  });
}

namespace {

// The body after its blocks: spans, then (format 2) the observed clocks,
// kept into `keep` when there is one. Without it every field is read and
// checked all the same, so every decode refuses the same bytes.
ReadResult<bool> read_rest(compact::Reader& r, bool with_observed, Baseline* keep) {
  if (keep) {
    NOLVI_READ(spans, decode_baseline_spans(r));
    keep->spans = std::move(spans);
  } else {
    NOLVI_READ(spans, r.count());
    for (std::uint64_t i = 0; i < spans; ++i) {
      NOLVI_READ(span, read_span(r));
      (void)span;
    }
  }
  if (with_observed) {
    NOLVI_READ(count, r.count());
    for (std::uint64_t i = 0; i < count; ++i) {
      NOLVI_READ(actor, r.u64());
      NOLVI_READ(clock, wire::read_hlc(r));
      if (keep) keep->observed.insert_or_assign(actor, clock);
    }
  }
  return true;
}

}  // namespace

std::expected<Baseline, CodecError> decode_baseline(sync_protocol::ByteView bytes) {
  return decode_blob(bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
                     [](compact::Reader& r, bool with_observed) -> ReadResult<Baseline> {
                       Baseline out;
                       NOLVI_READ(blocks, decode_baseline_blocks(r));
                       out.blocks = std::move(blocks);
                       NOLVI_READ(rest, read_rest(r, with_observed, &out));
                       (void)rest;
                       return out;
                     });
}

std::expected<std::vector<BaselineBlockView>, CodecError> decode_baseline_block_views(
    sync_protocol::ByteView bytes) {
  return decode_blob(
      bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
      [](compact::Reader& r, bool with_observed) -> ReadResult<std::vector<BaselineBlockView>> {
        NOLVI_READ(blocks, r.list<BaselineBlockView>(read_block));
        NOLVI_READ(rest, read_rest(r, with_observed, nullptr));
        (void)rest;
        return blocks;
      });
}

std::expected<sync_protocol::Bytes, CodecError> encode_baseline_over(
    sync_protocol::ByteView stored, std::string_view text, std::span<const BaselineSpanOver> spans,
    const std::map<sync_engine::ActorId, sync_engine::Hlc>& observed) {
  auto blocks = decode_baseline_block_views(stored);
  if (!blocks) return std::unexpected(blocks.error());
  compact::Writer w(BASELINE_FORMAT);
  w.buffer().reserve(stored.size() + text.size() + 16 * spans.size() + 32);
  w.count(blocks->size());
  for (const BaselineBlockView& b : *blocks) write_block(w, b);
  w.count(spans.size());
  std::size_t at = 0;
  for (const BaselineSpanOver& s : spans) {
    if (s.markdown_size > text.size() - at) return std::unexpected(CodecError::malformed());
    if (s.block_text && *s.block_text >= blocks->size())
      return std::unexpected(CodecError::malformed());
    const std::string_view span_text = s.block_text ? (*blocks)[*s.block_text].text : s.text;
    write_span(w, s.id, text.substr(at, s.markdown_size), span_text, s.kind, s.parent);
    at += s.markdown_size;
  }
  if (at != text.size()) return std::unexpected(CodecError::malformed());
  write_observed(w, observed);
  return w.take();
}

}  // namespace nolvi::sync_mappings_wire::codec

namespace nolvi::sync_mappings_wire {

std::vector<BaselineSpanOver> spans_over(const std::vector<BaselineBlock>& blocks,
                                         std::vector<BaselineSpan> spans) {
  std::unordered_map<sync_engine::BlockId, std::uint32_t> index;
  index.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    index.emplace(blocks[i].id, static_cast<std::uint32_t>(i));
  std::vector<BaselineSpanOver> out;
  out.reserve(spans.size());
  for (BaselineSpan& s : spans) {
    BaselineSpanOver over{s.id, s.markdown.size(), std::nullopt, {}, std::move(s.kind), s.parent};
    auto it = index.find(s.id);
    if (it != index.end() && blocks[it->second].text == s.text)
      over.block_text = it->second;
    else
      over.text = std::move(s.text);
    out.push_back(std::move(over));
  }
  return out;
}

}  // namespace nolvi::sync_mappings_wire
