/*
 * Encodes and decodes op records, bare or behind a format byte, leaving the field layout to the
 * wire functions. Writing uses the current format; reading a payload picks the reader by its first
 * byte and keeps that choice in the FrameOp.
 */
#include "sync-mappings-wire/op_record.hpp"

#include "sync-mappings-wire/blob_reading.hpp"
#include "sync-mappings-wire/wire_types.hpp"

namespace nolvi::sync_mappings_wire::codec {

namespace compact = sync_protocol::compact;
using sync_engine::DeleteBlock;
using sync_engine::DeleteFrontier;
using sync_engine::OpRecord;

void encode_op_record(const OpRecord& record, sync_protocol::Bytes& out) {
  compact::Writer w;
  // The writer takes over the caller's buffer, so the record lands after the bytes already there.
  w.buffer() = std::move(out);
  wire::write_op_record(w, record);
  out = w.take();
}

compact::ReadResult<OpRecord> decode_op_record(compact::Reader& r) {
  return wire::read_op_record(r);
}
compact::ReadResult<OpRecord> decode_op_record_v1(compact::Reader& r) {
  return wire::read_op_record_v1(r);
}

sync_protocol::Bytes encode_op_payload(const OpRecord& record) {
  compact::Writer w(OP_FORMAT);
  wire::write_op_record(w, record);
  return w.take();
}

std::expected<FrameOp, CodecError> decode_op_payload(sync_protocol::ByteView payload) {
  return decode_blob(
      payload, OP_FORMAT, OP_FORMAT_V1,
      [](compact::Reader& r, bool current) -> compact::ReadResult<FrameOp> {
        auto record = current ? wire::read_op_record(r) : wire::read_op_record_v1(r);
        if (!record) return std::unexpected(record.error());
        // Only format 1 lacks a recorded delete frontier.
        const auto* del = std::get_if<DeleteBlock>(&record->op);
        // The record reader itself accepts an Unrecorded frontier, so the refusal has to happen
        // here; decode_blob turns the error into Malformed.
        if (current && del != nullptr && del->frontier.kind == DeleteFrontier::Kind::Unrecorded) {
          return std::unexpected(compact::ReadError::BadVariant);
        }
        return FrameOp{std::move(*record), !current};
      });
}

}  // namespace nolvi::sync_mappings_wire::codec
