#include "sync-mappings-wire/op_record.hpp"

#include "sync-mappings-wire/wire_types.hpp"

namespace nolvi::sync_mappings_wire::codec {

namespace compact = sync_protocol::compact;
using sync_engine::DeleteBlock;
using sync_engine::DeleteFrontier;
using sync_engine::OpRecord;

void encode_op_record(const OpRecord& record, sync_protocol::Bytes& out) {
  compact::Writer w;
  w.buffer() = std::move(out);
  wire::write_op_record(w, record);
  out = w.take();
}

compact::ReadResult<OpRecord> decode_op_record(compact::Reader& r) { return wire::read_op_record(r); }
compact::ReadResult<OpRecord> decode_op_record_v1(compact::Reader& r) { return wire::read_op_record_v1(r); }

sync_protocol::Bytes encode_op_payload(const OpRecord& record) {
  compact::Writer w(OP_FORMAT);
  wire::write_op_record(w, record);
  return w.take();
}

std::expected<FrameOp, CodecError> decode_op_payload(sync_protocol::ByteView payload) {
  if (payload.empty()) return std::unexpected(CodecError::unsupported(std::nullopt));
  const std::uint8_t format = payload[0];
  if (format != OP_FORMAT && format != OP_FORMAT_V1) return std::unexpected(CodecError::unsupported(format));
  compact::Reader r(payload.subspan(1));
  const bool legacy = format == OP_FORMAT_V1;
  auto record = legacy ? wire::read_op_record_v1(r) : wire::read_op_record(r);
  if (!record) return std::unexpected(CodecError::malformed());
  if (!legacy) {
    const auto* del = std::get_if<DeleteBlock>(&record->op);
    if (del != nullptr && del->frontier.kind == DeleteFrontier::Kind::Unrecorded) {
      return std::unexpected(CodecError::malformed());
    }
  }
  return FrameOp{std::move(*record), legacy};
}

}  // namespace nolvi::sync_mappings_wire::codec
