/*
 * Turns an Envelope into bytes and back, as a version byte followed by a compact body. The
 * encoding carries no field tags, so encode_envelope and read_body must handle the same fields in
 * the same order. A wrong or absent version byte is reported apart from all other faults, which
 * become Malformed.
 */
#include "sync-protocol/envelope.hpp"

#include <fmt/format.h>

#include "sync-protocol/compact.hpp"

namespace nolvi::sync_protocol {

std::string FrameCoordinate::text() const {
  return fmt::format("PageCursor {{ actor: {}, seq: {} }}", actor, seq);
}

std::string EnvelopeError::text() const {
  if (kind == Kind::Malformed) return "envelope frame does not decode";
  return fmt::format("unsupported envelope version {} (expected {})", option_text(found),
                     ENVELOPE_VERSION);
}

Bytes encode_envelope(const Envelope& e) {
  // With actor 3, seq 10 and an empty ciphertext the frame takes 1 + 16 + 16 + 1 + 1 + 1 + 24 + 1
  // = 61 bytes.
  compact::Writer w(ENVELOPE_VERSION);
  w.fixed(e.vault);
  w.fixed(e.page);
  w.u64(e.actor);
  w.u64(e.seq);
  w.variant(static_cast<std::uint32_t>(e.kind));
  w.fixed(e.nonce);
  w.bytes(e.ciphertext);
  return w.take();
}

namespace {
compact::ReadResult<Envelope> read_body(compact::Reader& r) {
  Envelope e;
  auto vault = r.fixed<16>();
  if (!vault) return std::unexpected(vault.error());
  e.vault = *vault;
  auto page = r.fixed<16>();
  if (!page) return std::unexpected(page.error());
  e.page = *page;
  auto actor = r.u64();
  if (!actor) return std::unexpected(actor.error());
  e.actor = *actor;
  auto seq = r.u64();
  if (!seq) return std::unexpected(seq.error());
  e.seq = *seq;
  // FrameKind has 4 values, 0 to 3; a larger index fails here, so the cast below yields a named
  // kind.
  auto kind = r.variant(4);
  if (!kind) return std::unexpected(kind.error());
  e.kind = static_cast<FrameKind>(*kind);
  auto nonce = r.fixed<24>();
  if (!nonce) return std::unexpected(nonce.error());
  e.nonce = *nonce;
  auto ct = r.bytes();
  if (!ct) return std::unexpected(ct.error());
  e.ciphertext = std::move(*ct);
  return e;
}
}  // namespace

std::expected<Envelope, EnvelopeError> decode_envelope(ByteView bytes) {
  using Kind = EnvelopeError::Kind;
  if (bytes.empty()) return std::unexpected(EnvelopeError{Kind::UnsupportedVersion, std::nullopt});
  if (bytes[0] != ENVELOPE_VERSION)
    return std::unexpected(EnvelopeError{Kind::UnsupportedVersion, bytes[0]});
  compact::Reader r(bytes.subspan(1));
  auto e = read_body(r);
  // Bytes left after the ciphertext are a fault too, and the ReadError's reason is dropped.
  if (!e || !r.at_end()) return std::unexpected(EnvelopeError{Kind::Malformed, std::nullopt});
  return std::move(*e);
}

}  // namespace nolvi::sync_protocol
