#pragma once
// The envelope: the outermost frame of the sync. It names the vault, page,
// writing actor and sequence number in the clear and carries the sealed
// payload.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "sync-engine/ids.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol {

using sync_engine::ActorId;

enum class FrameKind : std::uint8_t { Op = 0, Snapshot = 1, Register = 2, Compaction = 3 };

inline constexpr std::uint8_t ENVELOPE_VERSION = 2;

struct Envelope {
  VaultId vault{};
  PageId page{};
  ActorId actor = 0;
  std::uint64_t seq = 0;  // the first frame of an actor's log is 1
  FrameKind kind = FrameKind::Op;
  Nonce nonce{};
  Bytes ciphertext;  // plaintext plus the 16-byte tag
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A frame's place in a page's stream: its actor and that actor's sequence.
// Positions order by actor, then sequence.
struct FrameCoordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const FrameCoordinate&, const FrameCoordinate&) = default;
  // "PageCursor { actor: 3, seq: 10 }", as messages show a page's cursor.
  std::string text() const;
};

struct EnvelopeError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Malformed };
  Kind kind = Kind::Malformed;
  // For UnsupportedVersion: the found first byte, none for an empty input.
  std::optional<std::uint8_t> found;

  std::string text() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

Bytes encode_envelope(const Envelope& envelope);
std::expected<Envelope, EnvelopeError> decode_envelope(ByteView bytes);

}  // namespace nolvi::sync_protocol
