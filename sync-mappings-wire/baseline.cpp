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

ReadResult<std::vector<BaselineSpan>> decode_baseline_spans(compact::Reader& r) {
  return r.list<BaselineSpan>([](compact::Reader& rr) -> ReadResult<BaselineSpan> {
    NOLVI_READ(id, rr.u64());
    NOLVI_READ(markdown, rr.text());
    NOLVI_READ(text, rr.text());
    NOLVI_READ(kind, rr.text());
    NOLVI_READ(parent, wire::read_optional_u64(rr));
    return BaselineSpan{id, std::move(markdown), std::move(text), std::move(kind), parent};
  });
}

namespace {

ReadResult<Baseline> read_body(compact::Reader& r, bool with_observed) {
  Baseline out;
  NOLVI_READ(blocks, decode_baseline_blocks(r));
  NOLVI_READ(spans, decode_baseline_spans(r));
  out.blocks = std::move(blocks);
  out.spans = std::move(spans);
  if (with_observed) {
    NOLVI_READ(count, r.count());
    for (std::uint64_t i = 0; i < count; ++i) {
      NOLVI_READ(actor, r.u64());
      NOLVI_READ(clock, wire::read_hlc(r));
      out.observed.insert_or_assign(actor, clock);
    }
  }
  return out;
}

}  // namespace

std::expected<Baseline, CodecError> decode_baseline(sync_protocol::ByteView bytes) {
  return decode_blob(bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1, read_body);
}

}  // namespace nolvi::sync_mappings_wire::codec
