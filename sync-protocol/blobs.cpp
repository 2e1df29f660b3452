/*
 * Writes containers of sealed blobs and reads the answers to blob requests. Fields follow each
 * other without names, so their order here is the format itself. An answer is a count and then
 * results, each of which opens with page, kind and an outcome index that selects the fields after
 * it. References go through `read_ref`, whether they stand alone or sit inside a result.
 */
#include "sync-protocol/blobs.hpp"

#include "sync-protocol/compact.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_protocol::blobs {
namespace {

using compact::ReadResult;

ReadResult<BlobKind> read_kind(compact::Reader& r) {
  NOLVI_READ(kind, r.variant(2));
  // `variant(2)` lets only 0 and 1 through, so the cast yields a declared enumerator.
  return static_cast<BlobKind>(kind);
}

ReadResult<BlobResult> read_result(compact::Reader& r) {
  BlobResult out;
  NOLVI_READ(page, r.fixed<16>());
  NOLVI_READ(kind, read_kind(r));
  NOLVI_READ(outcome, r.variant(4));
  out.page = page;
  out.kind = kind;
  // The index is below 4 by now, so `default` stands for outcome 3 alone, which has no further
  // bytes.
  switch (outcome) {
    case 0: {
      NOLVI_READ(id, r.fixed<16>());
      // Here the nonce comes before the frontier, while in `read_ref` it comes after; the two
      // layouts are not interchangeable.
      NOLVI_READ(nonce, r.fixed<24>());
      NOLVI_READ(frontier, r.optional_u64_map());
      NOLVI_READ(ciphertext, r.bytes());
      out.outcome = BlobResult::Blob{id, nonce, std::move(frontier), std::move(ciphertext)};
      break;
    }
    case 1: {
      NOLVI_READ(ref, read_optional_ref(r));
      out.outcome = BlobResult::MaybeRef{std::move(ref)};
      break;
    }
    case 2: {
      NOLVI_READ(ref, read_ref(r));
      out.outcome = BlobResult::Ref{std::move(ref)};
      break;
    }
    default: out.outcome = BlobResult::Nothing{}; break;
  }
  return out;
}

}  // namespace

ReadResult<BlobRef> read_ref(compact::Reader& r) {
  NOLVI_READ(kind, read_kind(r));
  NOLVI_READ(id, r.fixed<16>());
  NOLVI_READ(number, r.u64());
  NOLVI_READ(frontier, r.optional_u64_map());
  NOLVI_READ(nonce, r.fixed<24>());
  return BlobRef{kind, id, number, std::move(frontier), nonce};
}

ReadResult<std::optional<BlobRef>> read_optional_ref(compact::Reader& r) {
  NOLVI_READ(present, r.tag());
  if (!present) return std::optional<BlobRef>();
  NOLVI_READ(ref, read_ref(r));
  return std::optional<BlobRef>(std::move(ref));
}

std::string_view kind_text(BlobKind kind) {
  return kind == BlobKind::Snapshot ? "snapshot" : "compaction";
}

Bytes encode_container(std::span<const ContainerEntry> entries) {
  compact::Writer w(CONTAINER_VERSION);
  // A container runs to a megabyte of ciphertext: sized once, it is not
  // copied again each time the buffer would outgrow itself. Per entry the
  // id, kind, nonce, frontier tag and length take at most 52 bytes, and a
  // frontier pair at most 20.
  std::size_t size = 1 + 10;
  for (const auto& e : entries) {
    size += 52 + e.ciphertext.size() + (e.frontier ? e.frontier->size() * 20 : 0);
  }
  w.buffer().reserve(size);
  w.count(entries.size());
  for (const auto& e : entries) {
    w.fixed(e.page);
    // The enumerator's number goes on the wire, so renumbering `BlobKind` would change the format.
    w.variant(static_cast<std::uint32_t>(e.kind));
    w.fixed(e.nonce);
    w.optional_u64_map(e.frontier);
    w.bytes(e.ciphertext);
  }
  return w.take();
}

std::expected<std::vector<BlobResult>, FrameError> decode_results(ByteView bytes) {
  std::size_t used = 0;
  return decode_results(bytes, used);
}

std::expected<std::vector<BlobResult>, FrameError> decode_results(ByteView bytes,
                                                                  std::size_t& used) {
  return decode_versioned(bytes, "blob results", RESULTS_VERSION,
                          [&used](compact::Reader& r) -> ReadResult<std::vector<BlobResult>> {
                            NOLVI_READ(count, r.count());
                            std::vector<BlobResult> results;
                            // A result takes at least 18 bytes (page 16, kind 1, outcome 1), so a
                            // count above the bytes left cannot be met: nothing is reserved and
                            // the loop fails when input runs out. A count of 20,000 that passes
                            // reserves 8,738 and lets the vector grow.
                            if (count <= r.remaining()) {
                              results.reserve(std::min<std::size_t>(count, RESULTS_RESERVE_CAP));
                            }
                            for (std::uint64_t i = 0; i < count; ++i) {
                              NOLVI_READ(result, read_result(r));
                              results.push_back(std::move(result));
                            }
                            // The position does not include the version byte, hence the 1: an
                            // answer with count 0 gives `used` = 2. On failure this line is not
                            // reached and `used` keeps its earlier value.
                            used = 1 + r.position();
                            return results;
                          });
}

}  // namespace nolvi::sync_protocol::blobs
