#pragma once

// Page frames.
//
// A vault's pages hold sealed frames per (actor, seq), each with its kind,
// nonce, ciphertext and leaf digest (SHA-256 of its envelope bytes). Every
// accepted frame, and every page purge, takes the vault's next change
// number; a poll asks for what changed after a number. The page of 16 zero
// bytes is the registry stream: it takes "Register" frames only, and every
// other page takes every other kind.
//
//   auto span = descent_span(relay_base, relay_extent, ask_from, ask_want);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/store/common.hpp"
#include "relay/store/vaults.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::relay {

using sync_protocol::Envelope;
using sync_protocol::FrameKind;
using sync_protocol::VersionVector;

inline constexpr Id16 kRegistryPage{};
// A frame's ciphertext is at most this long.
inline constexpr std::size_t kFrameCiphertextCap = 131'072;

struct Coordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

// A descent into a page's Merkle forest: per actor, how far the device's
// tree reaches (`want`) and where it would have the relay's digests begin
// (`from`).
struct DescentAsk {
  VersionVector want;
  VersionVector from;
};

// The relay's answer to a descent: per actor of `want`, where its digests
// begin (`bases`) and the digest of each 64-leaf block from there to the
// smaller of `want` and the relay's extent, the last block shorter; an
// actor the relay lacks has no digest.
struct DescentAnswer {
  std::map<std::uint64_t, std::vector<sync_protocol::Digest>> leaves;
  VersionVector bases;
  std::size_t digests() const {
    std::size_t n = 0;
    for (const auto& [actor, list] : leaves) n += list.size();
    return n;
  }
  friend bool operator==(const DescentAnswer&, const DescentAnswer&) = default;
};

// The leaves of one actor a descent covers: seqs base + 1 to end (none
// when end <= base). The base is the device's `from` when that is a
// multiple of 64 at or above the relay's base, else the relay's base; the
// end is the smaller of `want` and the relay's extent.
struct DescentSpan {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  friend bool operator==(const DescentSpan&, const DescentSpan&) = default;
};
inline DescentSpan descent_span(std::uint64_t relay_base, std::uint64_t relay_extent,
                                std::uint64_t want, std::uint64_t from) {
  const bool aligned = from % sync_protocol::MERKLE_WINDOW == 0 && from >= relay_base;
  return DescentSpan{aligned ? from : relay_base, std::min(want, relay_extent)};
}

// A digest's most text in the answer: 32 numbers of up to three digits,
// their commas and brackets, and the comma after it.
inline constexpr std::int64_t kDigestText = 32 * 3 + 31 + 2 + 1;

struct PurgeResult {
  enum class Kind { Done, Guard };
  Kind kind = Kind::Done;
  VaultVerdict verdict;
};

}  // namespace nolvi::relay
