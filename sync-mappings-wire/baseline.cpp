#include "sync-mappings-wire/baseline.hpp"

#include "sync-mappings-wire/blob_reading.hpp"
#include "sync-mappings-wire/wire_types.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_mappings_wire::codec {

namespace compact = sync_protocol::compact;
using compact::ReadResult;

sync_protocol::Bytes encode_baseline(const Baseline& baseline) {
  compact::Writer w(BASELINE_FORMAT);
  w.count(baseline.blocks.size());
  for (const auto& b : baseline.blocks) {
    w.u64(b.id);
    w.text(b.kind);
    w.text(b.text);
    wire::write_optional_u64(w, b.parent);
    w.u64(b.depth);
    w.text(b.prefix);
    w.text(b.suffix);
  }
  w.count(baseline.spans.size());
  for (const auto& s : baseline.spans) {
    w.u64(s.id);
    w.text(s.markdown);
    w.text(s.text);
    w.text(s.kind);
    wire::write_optional_u64(w, s.parent);
  }
  w.count(baseline.observed.size());
  for (const auto& [actor, clock] : baseline.observed) {
    w.u64(actor);
    wire::write_hlc(w, clock);
  }
  return w.take();
}

ReadResult<std::vector<BaselineBlock>> decode_baseline_blocks(compact::Reader& r) {
  return r.list<BaselineBlock>([](compact::Reader& rr) -> ReadResult<BaselineBlock> {
    NOLVI_READ(id, rr.u64());
    NOLVI_READ(kind, rr.text());
    NOLVI_READ(text, rr.text());
    NOLVI_READ(parent, wire::read_optional_u64(rr));
    NOLVI_READ(depth, rr.u64());
    NOLVI_READ(prefix, rr.text());
    NOLVI_READ(suffix, rr.text());
    return BaselineBlock{id,    std::move(kind),   std::move(text),  parent,
                         depth, std::move(prefix), std::move(suffix)};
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

// The body: blocks, spans, then (format 2) the observed clocks. Without
// `keep_rest` every field is read and checked all the same, so both
// decodes refuse the same bytes, but only the blocks are kept.
ReadResult<Baseline> read_body(compact::Reader& r, bool with_observed, bool keep_rest) {
  Baseline out;
  NOLVI_READ(blocks, decode_baseline_blocks(r));
  out.blocks = std::move(blocks);
  if (keep_rest) {
    NOLVI_READ(spans, decode_baseline_spans(r));
    out.spans = std::move(spans);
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
      if (keep_rest) out.observed.insert_or_assign(actor, clock);
    }
  }
  return out;
}

}  // namespace

std::expected<Baseline, CodecError> decode_baseline(sync_protocol::ByteView bytes) {
  return decode_blob(
      bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
      [](compact::Reader& r, bool with_observed) { return read_body(r, with_observed, true); });
}

std::expected<std::vector<BaselineBlock>, CodecError> decode_baseline_blocks_only(
    sync_protocol::ByteView bytes) {
  auto body = decode_blob(
      bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
      [](compact::Reader& r, bool with_observed) { return read_body(r, with_observed, false); });
  if (!body) return std::unexpected(body.error());
  return std::move(body->blocks);
}

}  // namespace nolvi::sync_mappings_wire::codec
