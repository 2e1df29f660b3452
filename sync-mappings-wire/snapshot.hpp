#pragma once
// The byte form of an engine snapshot (the body of a compaction or snapshot
// blob and of a GC checkpoint's state), and the door through which a
// decoded op frame reaches an engine.

#include <cstdint>
#include <expected>

#include "sync-engine/engine.hpp"
#include "sync-mappings-wire/codec_error.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::sync_mappings_wire {

inline constexpr std::uint8_t SNAPSHOT_FORMAT = 0x02;
inline constexpr std::uint8_t SNAPSHOT_FORMAT_V1 = 0x01;

struct DecodedSnapshot {
  sync_engine::Snapshot snapshot;
  bool format2 = true;  // false when read from (and upgraded out of) format 1
};

namespace codec {

sync_protocol::Bytes encode_snapshot(const sync_engine::Snapshot& snapshot);

// A format-2 snapshot, or a format-1 one upgraded: moves to the trash get an
// Unrecorded frontier, buffered records are upgraded, `frontiers` is empty.
// Bytes after the last field are ignored. Validate the result before use.
std::expected<DecodedSnapshot, CodecError> decode_compaction(sync_protocol::ByteView bytes);

}  // namespace codec

namespace wire {
// Entries of a snapshot's lists, the same in both formats.
void write_type_entry(sync_protocol::compact::Writer& w, const sync_engine::TypeEntry& entry);
void write_text_entry(sync_protocol::compact::Writer& w, const sync_engine::TextEntry& entry);
}  // namespace wire

// Hands a decoded op frame to the engine's integration, with `floor` as the
// clock floor; an op from a format-1 payload does not count as a write.
sync_engine::EngineResult<void> apply_frame_op(sync_engine::Engine& engine, const FrameOp& op,
                                               std::uint64_t floor);

}  // namespace nolvi::sync_mappings_wire
