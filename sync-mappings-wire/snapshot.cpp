/*
 * Writes an engine snapshot in the current format and reads it back from that format or format 1.
 * Fields follow each other in a fixed order without names or markers, so encode_snapshot and
 * read_snapshot must change together. The format found by decode_blob is passed down to the places
 * where the two differ: frontiers on moves, buffered records and the closing frontier list.
 */
#include "sync-mappings-wire/snapshot.hpp"

#include "sync-mappings-wire/blob_reading.hpp"
#include "sync-mappings-wire/wire_types.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_mappings_wire {

namespace compact = sync_protocol::compact;
using compact::ReadResult;
using namespace sync_engine;

namespace {

ReadResult<MoveEntry> read_move(compact::Reader& r, bool format2) {
  NOLVI_READ(id, wire::read_op_id(r));
  NOLVI_READ(block, r.u64());
  NOLVI_READ(parent, wire::read_parent(r));
  NOLVI_READ(pos, wire::read_pos(r));
  MoveEntry entry{id, block, parent, std::move(pos), std::nullopt};
  // Format 2 puts a presence tag after the position. A format-1 move ends at the position, so
  // reading a tag there would consume the first byte of whatever follows.
  if (format2) {
    NOLVI_READ(present, r.tag());
    if (present) {
      NOLVI_READ(frontier, wire::read_delete_frontier(r));
      entry.frontier = std::move(frontier);
    }
  } else if (parent.kind == Parent::Kind::Trash) {
    // Moves to other parents keep nullopt, so a trash move whose frontier was not stored stays
    // distinguishable from a move that needs none.
    entry.frontier = DeleteFrontier::unrecorded();
  }
  return entry;
}

ReadResult<TypeEntry> read_type(compact::Reader& r) {
  NOLVI_READ(block, r.u64());
  NOLVI_READ(kind, r.text());
  NOLVI_READ(writer, wire::read_op_id(r));
  return TypeEntry{block, std::move(kind), writer};
}

// The element order matches the loop in write_text_entry; a deleted element is still stored, with
// its character and anchor.
ReadResult<TextElem> read_elem(compact::Reader& r) {
  NOLVI_READ(id, wire::read_elem_id(r));
  NOLVI_READ(anchor, wire::read_optional_elem_id(r));
  NOLVI_READ(side, wire::read_side(r));
  NOLVI_READ(ch, wire::read_char(r));
  NOLVI_READ(deleted, r.boolean());
  return TextElem{id, anchor, side, ch, deleted};
}

ReadResult<TextEntry> read_text(compact::Reader& r) {
  NOLVI_READ(block, r.u64());
  NOLVI_READ(elems, r.list<TextElem>(read_elem));
  return TextEntry{block, std::move(elems)};
}

ReadResult<std::pair<BlockId, FrontierList>> read_block_frontier(compact::Reader& r) {
  NOLVI_READ(block, r.u64());
  NOLVI_READ(list, wire::read_frontier_list(r));
  return std::pair(block, std::move(list));
}

ReadResult<Snapshot> read_snapshot(compact::Reader& r, bool format2) {
  Snapshot s;
  NOLVI_READ(actor, r.u64());
  NOLVI_READ(clock, wire::read_hlc(r));
  NOLVI_READ(counter, r.u64());
  s.actor = actor;
  s.clock = clock;
  s.counter = counter;
  NOLVI_READ(applied, r.list<OpId>(wire::read_op_id));
  s.applied = std::move(applied);
  // The lambda carries the format into each element, as the list reader hands its callback nothing
  // but the reader.
  NOLVI_READ(moves,
             r.list<MoveEntry>([format2](compact::Reader& rr) { return read_move(rr, format2); }));
  s.moves = std::move(moves);
  NOLVI_READ(types, r.list<TypeEntry>(read_type));
  s.types = std::move(types);
  NOLVI_READ(texts, r.list<TextEntry>(read_text));
  s.texts = std::move(texts);
  // Unlike in an op payload, a format-2 delete with an Unrecorded frontier is accepted here. A
  // format-1 snapshot that was upgraded and encoded again can hold such records, and refusing them
  // would make it unreadable.
  NOLVI_READ(buffered, r.list<OpRecord>(format2 ? wire::read_op_record : wire::read_op_record_v1));
  s.buffered = std::move(buffered);
  // Format 1 ends with the buffered list, so `frontiers` keeps its default there.
  if (format2) {
    NOLVI_READ(frontiers, (r.list<std::pair<BlockId, FrontierList>>(read_block_frontier)));
    s.frontiers = std::move(frontiers);
  }
  return s;
}

}  // namespace

namespace wire {

void write_type_entry(compact::Writer& w, const TypeEntry& t) {
  w.u64(t.block);
  w.text(t.kind);
  write_op_id(w, t.writer);
}

void write_text_entry(compact::Writer& w, const TextEntry& t) {
  w.u64(t.block);
  // The count followed by the bare elements is the form that r.list reads back in read_text.
  w.count(t.elems.size());
  for (const auto& e : t.elems) {
    write_elem_id(w, e.id);
    write_optional_elem_id(w, e.anchor);
    write_side(w, e.side);
    write_char(w, e.ch);
    w.boolean(e.deleted);
  }
}

}  // namespace wire

namespace codec {

sync_protocol::Bytes encode_snapshot(const Snapshot& s) {
  // The current format byte is written whatever the snapshot was read from, so decoding a format-1
  // blob and encoding the result converts it.
  compact::Writer w(SNAPSHOT_FORMAT);
  w.u64(s.actor);
  wire::write_hlc(w, s.clock);
  w.u64(s.counter);
  w.count(s.applied.size());
  for (const auto& id : s.applied) wire::write_op_id(w, id);
  w.count(s.moves.size());
  for (const auto& m : s.moves) {
    wire::write_op_id(w, m.id);
    w.u64(m.block);
    wire::write_parent(w, m.parent);
    wire::write_pos(w, m.pos);
    // The tag is written even without a frontier, because read_move expects one after every
    // format-2 position.
    w.tag(m.frontier.has_value());
    if (m.frontier) wire::write_delete_frontier(w, *m.frontier);
  }
  w.count(s.types.size());
  for (const auto& t : s.types) wire::write_type_entry(w, t);
  w.count(s.texts.size());
  for (const auto& t : s.texts) wire::write_text_entry(w, t);
  w.count(s.buffered.size());
  for (const auto& record : s.buffered) wire::write_op_record(w, record);
  w.count(s.frontiers.size());
  for (const auto& [block, list] : s.frontiers) {
    w.u64(block);
    wire::write_frontier_list(w, list);
  }
  return w.take();
}

std::expected<DecodedSnapshot, CodecError> decode_compaction(sync_protocol::ByteView bytes) {
  return decode_blob(bytes, SNAPSHOT_FORMAT, SNAPSHOT_FORMAT_V1,
                     [](compact::Reader& r, bool format2) -> ReadResult<DecodedSnapshot> {
                       NOLVI_READ(snapshot, read_snapshot(r, format2));
                       return DecodedSnapshot{std::move(snapshot), format2};
                     });
}

}  // namespace codec

EngineResult<void> apply_frame_op(Engine& engine, const FrameOp& op, std::uint64_t floor) {
  // The flag is inverted: a format-1 op passes false as the third argument, a current one true.
  return engine.receive(op.record, floor, !op.legacy);
}

}  // namespace nolvi::sync_mappings_wire
