// The mapping codec's decoders of registers, version vectors, op frame
// payloads and baselines: any input decodes or is refused, and whatever
// decodes re-encodes to bytes that decode to the same value.
#include <cstdlib>

#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-mappings-wire/registers.hpp"

using namespace nolvi::sync_mappings_wire;
using nolvi::sync_protocol::Bytes;
using nolvi::sync_protocol::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto reg = codec::decode_register(in)) {
    if (codec::decode_register(codec::encode_register(*reg)) != *reg) std::abort();
  } else {
    (void)reg.error().text();
  }

  if (auto vv = codec::decode_version_vector(in)) {
    Bytes again;
    codec::encode_version_vector(*vv, again);
    if (codec::decode_version_vector(again) != *vv) std::abort();
  }

  if (auto op = codec::decode_op_payload(in)) {
    auto back = codec::decode_op_payload(codec::encode_op_payload(op->record));
    // A format-1 delete reads as Unrecorded, which only format 1 may carry.
    const auto* del = std::get_if<nolvi::sync_engine::DeleteBlock>(&op->record.op);
    const bool unrecorded_delete =
        del != nullptr &&
        del->frontier.kind == nolvi::sync_engine::DeleteFrontier::Kind::Unrecorded;
    if (unrecorded_delete ? back.has_value() : (!back || back->record != op->record)) std::abort();
  }

  if (auto baseline = codec::decode_baseline(in)) {
    if (codec::decode_baseline(codec::encode_baseline(*baseline)) != *baseline) std::abort();
  }
  return 0;
}
