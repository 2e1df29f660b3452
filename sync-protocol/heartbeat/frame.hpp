#pragma once
// The heartbeat frame: a device's sealed attestation of how far it has got
// in each vault, which its siblings read back in the fork check.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/frame_error.hpp"

namespace nolvi::sync_protocol::heartbeat {

inline constexpr std::uint8_t HEARTBEAT_VERSION = 2;

// Per-actor counts of frames (an ordered map ActorId -> count).
using Counts = std::map<std::uint64_t, std::uint64_t>;

// One vault of an attestation. `totals` and `frontier_digest` come from this
// device's frontiers; the rest is the heartbeat's own bookkeeping.
struct AttestationRecord {
  VaultId vault{};
  Counts totals;
  Counts side_counts;
  Digest side_digest{};
  Digest frontier_digest{};
  bool flagged = false;
  std::uint64_t flag_value = 0;  // 0 whenever `flagged` is false
  friend bool operator==(const AttestationRecord&, const AttestationRecord&) = default;
};

struct HeartbeatFrame {
  std::uint64_t issued_s = 0;  // the attestation's time in seconds
  std::optional<std::uint64_t> marker;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<AttestationRecord> vaults;
  friend bool operator==(const HeartbeatFrame&, const HeartbeatFrame&) = default;
};

Bytes encode_heartbeat(const HeartbeatFrame& frame);

// Requires the byte 02, every field, and nothing after the last record.
std::expected<HeartbeatFrame, FrameError> decode_heartbeat(ByteView bytes);

}  // namespace nolvi::sync_protocol::heartbeat
