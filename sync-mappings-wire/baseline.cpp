#include "sync-mappings-wire/baseline.hpp"

#include <unordered_map>

#include "sync-engine/utf8.hpp"
#include "sync-mappings-wire/blob_reading.hpp"
#include "sync-mappings-wire/wire_types.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_mappings_wire::codec {

namespace compact = sync_protocol::compact;
using compact::ReadResult;

namespace {

// Whether `markdown` is `prefix`, `text` and `suffix` joined: a span's
// markdown as its block renders it.
bool spells_block(std::string_view markdown, std::string_view prefix, std::string_view text,
                  std::string_view suffix) {
  return markdown.size() == prefix.size() + text.size() + suffix.size() &&
         markdown.starts_with(prefix) && markdown.substr(prefix.size(), text.size()) == text &&
         markdown.ends_with(suffix);
}

// The one statement of the layout each written field keeps, for the
// encoder of a whole baseline and the one over stored blocks, and for the
// measure that sizes the whole baseline's buffer before it is written.
template <class W, class Block>
void write_block(W& w, const Block& b) {
  w.u64(b.id);
  w.text(b.kind);
  w.text(b.text);
  wire::write_optional_u64(w, b.parent);
  w.u64(b.depth);
  w.text(b.prefix);
  w.text(b.suffix);
}

template <class W>
void write_span(W& w, std::uint64_t id, std::string_view markdown, std::string_view text,
                std::string_view kind, const std::optional<std::uint64_t>& parent) {
  w.u64(id);
  w.text(markdown);
  w.text(text);
  w.text(kind);
  wire::write_optional_u64(w, parent);
}

template <class W>
void write_observed(W& w, const std::map<sync_engine::ActorId, sync_engine::Hlc>& observed) {
  w.count(observed.size());
  for (const auto& [actor, clock] : observed) {
    w.u64(actor);
    wire::write_hlc(w, clock);
  }
}

// The body after the format byte.
template <class W>
void write_baseline(W& w, const Baseline& baseline) {
  w.count(baseline.blocks.size());
  for (const auto& b : baseline.blocks) write_block(w, b);
  w.count(baseline.spans.size());
  for (const auto& s : baseline.spans) write_span(w, s.id, s.markdown, s.text, s.kind, s.parent);
  write_observed(w, baseline.observed);
}

}  // namespace

sync_protocol::Bytes encode_baseline(const Baseline& baseline) {
  // A page's baseline holds its text about three times over in some
  // hundreds of fields: measured first, it is written into one allocation
  // rather than a buffer that outgrows itself again and again.
  compact::Measure size;
  write_baseline(size, baseline);
  compact::Writer w(BASELINE_FORMAT);
  w.buffer().reserve(1 + size.size());
  write_baseline(w, baseline);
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

// A text read as `Reader::text_view` reads it, its UTF-8 checked unless
// `checked` says its bytes are a text read and checked before: most of a
// span's texts are its block's (its text and kind, its markdown the
// block's prefix, text and suffix), and the page's text would otherwise be
// checked three times over. Text that is such a text, or those texts
// joined, is valid UTF-8 as they are, so the same bytes are refused.
template <class Checked>
ReadResult<std::string_view> text_unless(compact::Reader& r, Checked checked) {
  NOLVI_READ(bytes, r.bytes_view());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!checked(text) && !sync_engine::utf8::is_valid(text))
    return std::unexpected(compact::ReadError::BadUtf8);
  return text;
}

// The span's fields, its texts checked beside `block` when there is one
// (the block read at the span's place with the span's id).
template <class Block>
ReadResult<SpanFields> read_span(compact::Reader& r, const std::vector<Block>& blocks,
                                 std::size_t at) {
  NOLVI_READ(id, r.u64());
  const Block* block = at < blocks.size() && blocks[at].id == id ? &blocks[at] : nullptr;
  NOLVI_READ(markdown, text_unless(r, [block](std::string_view md) {
               return block != nullptr &&
                      spells_block(md, block->prefix, block->text, block->suffix);
             }));
  NOLVI_READ(text, text_unless(r, [block](std::string_view t) {
               return block != nullptr && t == block->text;
             }));
  NOLVI_READ(kind, text_unless(r, [block](std::string_view k) {
               return block != nullptr && k == block->kind;
             }));
  NOLVI_READ(parent, wire::read_optional_u64(r));
  return SpanFields{id, markdown, text, kind, parent};
}

BaselineSpan owned(const SpanFields& s) {
  return BaselineSpan{s.id, std::string(s.markdown), std::string(s.text), std::string(s.kind),
                      s.parent};
}

}  // namespace

ReadResult<std::vector<BaselineSpan>> decode_baseline_spans(compact::Reader& r) {
  static const std::vector<BaselineBlockView> none;
  std::size_t at = 0;
  return r.list<BaselineSpan>([&](compact::Reader& rr) -> ReadResult<BaselineSpan> {
    NOLVI_READ(s, read_span(rr, none, at++));
    return owned(s);
  });
}

namespace {

// The body after its blocks `blocks`: spans, then (format 2) the observed
// clocks, kept into `keep` when there is one, and the spans' markdown
// joined into `text` when there is one. Without them every field is read
// and checked all the same, so every decode refuses the same bytes.
template <class Block>
ReadResult<bool> read_rest(compact::Reader& r, const std::vector<Block>& blocks, bool with_observed,
                           Baseline* keep, std::string* text = nullptr) {
  std::size_t at = 0;
  if (keep) {
    NOLVI_READ(spans, r.list<BaselineSpan>([&](compact::Reader& rr) -> ReadResult<BaselineSpan> {
      NOLVI_READ(s, read_span(rr, blocks, at++));
      return owned(s);
    }));
    keep->spans = std::move(spans);
  } else {
    NOLVI_READ(spans, r.count());
    for (std::uint64_t i = 0; i < spans; ++i) {
      NOLVI_READ(span, read_span(r, blocks, at++));
      if (text) text->append(span.markdown);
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
                       NOLVI_READ(rest, read_rest(r, out.blocks, with_observed, &out));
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
        NOLVI_READ(rest, read_rest(r, blocks, with_observed, nullptr));
        (void)rest;
        return blocks;
      });
}

std::expected<std::vector<BaselineBlock>, CodecError> decode_baseline_blocks(
    sync_protocol::ByteView bytes) {
  return decode_blob(
      bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
      [](compact::Reader& r, bool with_observed) -> ReadResult<std::vector<BaselineBlock>> {
        NOLVI_READ(blocks, decode_baseline_blocks(r));
        NOLVI_READ(rest, read_rest(r, blocks, with_observed, nullptr));
        (void)rest;
        return blocks;
      });
}

std::expected<std::string, CodecError> decode_baseline_text(sync_protocol::ByteView bytes) {
  return decode_blob(bytes, BASELINE_FORMAT, BASELINE_FORMAT_V1,
                     [&](compact::Reader& r, bool with_observed) -> ReadResult<std::string> {
                       NOLVI_READ(blocks, r.list<BaselineBlockView>(read_block));
                       std::string text;
                       // The text is about a third of the bytes, which hold
                       // it in the blocks and twice in the spans.
                       text.reserve(bytes.size() / 3);
                       NOLVI_READ(rest, read_rest(r, blocks, with_observed, nullptr, &text));
                       (void)rest;
                       return text;
                     });
}

namespace {

// Which of a span's fields are the stored block's (`spans_over`).
constexpr std::uint8_t kBlockText = 1;
constexpr std::uint8_t kBlockMarkdown = 2;
constexpr std::uint8_t kBlockKind = 4;

}  // namespace

std::expected<WrittenOver, CodecError> encode_baseline_over(
    sync_protocol::ByteView stored, sync_protocol::ByteView spans,
    const std::map<sync_engine::ActorId, sync_engine::Hlc>& observed) {
  auto blocks = decode_baseline_block_views(stored);
  if (!blocks) return std::unexpected(blocks.error());
  WrittenOver out;
  compact::Writer w(BASELINE_FORMAT);
  w.buffer().reserve(2 * stored.size() + spans.size() + 32);
  w.count(blocks->size());
  for (const BaselineBlockView& b : *blocks) write_block(w, b);
  // One span as `spans_over` wrote it, its markdown added to the text.
  compact::Reader r(spans);
  auto one_span = [&]() -> ReadResult<bool> {
    NOLVI_READ(id, r.u64());
    NOLVI_READ(flags, r.u8());
    if ((flags & ~(kBlockText | kBlockMarkdown | kBlockKind)) != 0)
      return std::unexpected(compact::ReadError::BadTag);
    const BaselineBlockView* block = nullptr;
    if (flags != 0) {
      NOLVI_READ(index, r.u64());
      if (index >= blocks->size()) return std::unexpected(compact::ReadError::BadTag);
      block = &(*blocks)[index];
    }
    const std::size_t from = out.text.size();
    if (block != nullptr && (flags & kBlockMarkdown) != 0) {
      out.text.append(block->prefix).append(block->text).append(block->suffix);
    } else {
      NOLVI_READ(markdown, r.text_view());
      out.text.append(markdown);
    }
    // A field the stored block holds, or the span's own from the bytes.
    auto field = [&](std::uint8_t bit,
                     std::string_view BaselineBlockView::*of) -> ReadResult<std::string_view> {
      if (block != nullptr && (flags & bit) != 0) return block->*of;
      return r.text_view();
    };
    NOLVI_READ(text, field(kBlockText, &BaselineBlockView::text));
    NOLVI_READ(kind, field(kBlockKind, &BaselineBlockView::kind));
    NOLVI_READ(parent, wire::read_optional_u64(r));
    write_span(w, id, std::string_view(out.text).substr(from), text, kind, parent);
    return true;
  };
  auto count = r.count();
  if (!count) return std::unexpected(CodecError::malformed());
  w.count(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (!one_span()) return std::unexpected(CodecError::malformed());
  }
  if (!r.at_end()) return std::unexpected(CodecError::malformed());
  write_observed(w, observed);
  out.baseline = w.take();
  return out;
}

}  // namespace nolvi::sync_mappings_wire::codec

namespace nolvi::sync_mappings_wire {

sync_protocol::Bytes spans_over(const std::vector<BaselineBlock>& blocks,
                                const std::vector<BaselineSpan>& spans) {
  using namespace codec;
  std::unordered_map<sync_engine::BlockId, std::uint32_t> index;
  index.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    index.emplace(blocks[i].id, static_cast<std::uint32_t>(i));
  compact::Writer w;
  w.count(spans.size());
  for (const BaselineSpan& s : spans) {
    std::uint8_t flags = 0;
    std::uint32_t at = 0;
    if (auto it = index.find(s.id); it != index.end()) {
      at = it->second;
      const BaselineBlock& b = blocks[at];
      if (b.text == s.text) flags |= kBlockText;
      if (spells_block(s.markdown, b.prefix, b.text, b.suffix)) flags |= kBlockMarkdown;
      if (b.kind == s.kind) flags |= kBlockKind;
    }
    w.u64(s.id);
    w.u8(flags);
    if (flags != 0) w.u64(at);
    if ((flags & kBlockMarkdown) == 0) w.text(s.markdown);
    if ((flags & kBlockText) == 0) w.text(s.text);
    if ((flags & kBlockKind) == 0) w.text(s.kind);
    wire::write_optional_u64(w, s.parent);
  }
  sync_protocol::Bytes out = w.take();
  out.shrink_to_fit();
  return out;
}

}  // namespace nolvi::sync_mappings_wire
