/*
 * Writes a heartbeat to bytes and reads it back. encode_heartbeat and the two read functions spell
 * out the same field order separately, so a change to one side must be made to the other as well.
 */
#include "sync-protocol/heartbeat/frame.hpp"

#include "sync-protocol/compact.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_protocol::heartbeat {
namespace {

using compact::ReadResult;

// Order is all that tells the fields apart. The two maps have the same form, as do the two
// digests, so a swapped pair would still decode, but into the wrong members.
ReadResult<AttestationRecord> read_record(compact::Reader& r) {
  NOLVI_READ(vault, r.fixed<16>());
  NOLVI_READ(totals, r.u64_map());
  NOLVI_READ(side_counts, r.u64_map());
  NOLVI_READ(side_digest, r.fixed<32>());
  NOLVI_READ(frontier_digest, r.fixed<32>());
  NOLVI_READ(flagged, r.boolean());
  NOLVI_READ(flag_value, r.u64());
  return AttestationRecord{vault,       std::move(totals), std::move(side_counts),
                           side_digest, frontier_digest,   flagged,
                           flag_value};
}

ReadResult<HeartbeatFrame> read_frame(compact::Reader& r) {
  HeartbeatFrame frame;
  NOLVI_READ(issued, r.u64());
  NOLVI_READ(has_marker, r.tag());
  frame.issued_s = issued;
  // The encoder writes no marker value after an unset tag; reading one regardless would consume
  // the start of the pairs list.
  if (has_marker) {
    NOLVI_READ(marker, r.u64());
    frame.marker = marker;
  }
  // The extra parentheses keep the commas between template arguments from splitting the macro's
  // arguments.
  NOLVI_READ(pairs,
             (r.list<std::pair<std::uint64_t, std::uint64_t>>(
                 [](compact::Reader& rr) -> ReadResult<std::pair<std::uint64_t, std::uint64_t>> {
                   NOLVI_READ(a, rr.u64());
                   NOLVI_READ(b, rr.u64());
                   return std::pair(a, b);
                 })));
  NOLVI_READ(vaults, r.list<AttestationRecord>(read_record));
  // A heartbeat is exactly one frame: trailing bytes mean damage.
  if (!r.at_end()) return std::unexpected(compact::ReadError::Eof);
  frame.pairs = std::move(pairs);
  frame.vaults = std::move(vaults);
  return frame;
}

}  // namespace

Bytes encode_heartbeat(const HeartbeatFrame& frame) {
  compact::Writer w(HEARTBEAT_VERSION);
  w.u64(frame.issued_s);
  w.tag(frame.marker.has_value());
  if (frame.marker) w.u64(*frame.marker);
  // Each list is preceded by its length, since nothing else marks where pairs end and vaults
  // begin.
  w.count(frame.pairs.size());
  for (const auto& [a, b] : frame.pairs) {
    w.u64(a);
    w.u64(b);
  }
  w.count(frame.vaults.size());
  for (const auto& v : frame.vaults) {
    w.fixed(v.vault);
    w.u64_map(v.totals);
    w.u64_map(v.side_counts);
    w.fixed(v.side_digest);
    w.fixed(v.frontier_digest);
    w.boolean(v.flagged);
    w.u64(v.flag_value);
  }
  return w.take();
}

std::expected<HeartbeatFrame, FrameError> decode_heartbeat(ByteView bytes) {
  return decode_versioned(bytes, "heartbeat", HEARTBEAT_VERSION, read_frame);
}

}  // namespace nolvi::sync_protocol::heartbeat
