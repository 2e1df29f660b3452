#pragma once
// Op records: the plaintext of an op frame (format byte 0x02, then the
// record) and the element of a snapshot's buffered list. Format 1 is still
// read and upgraded in memory.

#include <cstdint>
#include <expected>

#include "sync-engine/ids.hpp"
#include "sync-mappings-wire/codec_error.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::sync_mappings_wire {

inline constexpr std::uint8_t OP_FORMAT = 0x02;
inline constexpr std::uint8_t OP_FORMAT_V1 = 0x01;

// A decoded op frame: the record and whether it came from a format-1
// payload (such an op does not count as a write into its block).
struct FrameOp {
  sync_engine::OpRecord record;
  bool legacy = false;
  friend bool operator==(const FrameOp&, const FrameOp&) = default;
};

namespace codec {

// Appends the record (without a format byte) to `out`.
void encode_op_record(const sync_engine::OpRecord& record, sync_protocol::Bytes& out);
// Reads one record from the cursor.
sync_protocol::compact::ReadResult<sync_engine::OpRecord> decode_op_record(
    sync_protocol::compact::Reader& r);
sync_protocol::compact::ReadResult<sync_engine::OpRecord> decode_op_record_v1(
    sync_protocol::compact::Reader& r);

// The op frame's plaintext: 0x02, then the record.
sync_protocol::Bytes encode_op_payload(const sync_engine::OpRecord& record);
// Chooses the reader by the first byte (0x02 current, 0x01 format 1); an
// empty payload or another byte is UnsupportedVersion. A current-format
// DeleteBlock without a recorded frontier is Malformed: only format 1 lacks
// one. Bytes after the record are ignored.
std::expected<FrameOp, CodecError> decode_op_payload(sync_protocol::ByteView payload);

}  // namespace codec

}  // namespace nolvi::sync_mappings_wire
