/*
 * Writes and reads the field groups that op records and snapshots are built from. A reader takes
 * the fields in the order its writer put them, and enum and variant choices travel as numbers, so
 * both field order and numbering belong to the format. Small groups such as clocks and element ids
 * are nested into op ids, positions and frontiers, and those into the op record.
 */
#include "sync-mappings-wire/wire_types.hpp"

#include "sync-engine/utf8.hpp"
#include "sync-protocol/overloaded.hpp"
#include "sync-protocol/reading.hpp"

namespace nolvi::sync_mappings_wire::wire {

using namespace sync_engine;

ReadResult<Hlc> read_hlc(Reader& r) {
  NOLVI_READ(physical, r.u64());
  NOLVI_READ(logical, r.u64());
  return Hlc{physical, logical};
}

void write_op_id(Writer& w, const OpId& id) {
  // The clock goes first and the actor last, the reverse of the frontier list entries below.
  write_hlc(w, id.clock);
  w.u64(id.actor);
}

ReadResult<OpId> read_op_id(Reader& r) {
  NOLVI_READ(clock, read_hlc(r));
  NOLVI_READ(actor, r.u64());
  return OpId{clock, actor};
}

void write_parent(Writer& w, const Parent& p) {
  // The enumerator's number goes on the wire and must agree with read_parent, which takes 0 as
  // root, 1 as trash and 2 as a block. A block id follows for the last of these alone.
  w.variant(static_cast<std::uint32_t>(p.kind));
  if (p.kind == Parent::Kind::Block) w.u64(p.block);
}

ReadResult<Parent> read_parent(Reader& r) {
  // The argument is the number of choices, so after the checks for 0 and 1 the remaining value is
  // 2, a block parent.
  NOLVI_READ(kind, r.variant(3));
  if (kind == 0) return Parent::root();
  if (kind == 1) return Parent::trash();
  NOLVI_READ(block, r.u64());
  return Parent::of(block);
}

void write_pos(Writer& w, const Pos& pos) {
  // An empty position is a count of 0 with nothing after it.
  w.count(pos.elems.size());
  for (const auto& e : pos.elems) {
    w.u32(e.digit);
    w.u64(e.actor);
  }
}

ReadResult<Pos> read_pos(Reader& r) {
  NOLVI_READ(elems, r.list<PosElem>([](Reader& rr) -> ReadResult<PosElem> {
    NOLVI_READ(digit, rr.u32());
    NOLVI_READ(actor, rr.u64());
    return PosElem{digit, actor};
  }));
  return Pos{std::move(elems)};
}

void write_elem_id(Writer& w, const ElemId& e) {
  w.u64(e.actor);
  w.u64(e.counter);
}

ReadResult<ElemId> read_elem_id(Reader& r) {
  NOLVI_READ(actor, r.u64());
  NOLVI_READ(counter, r.u64());
  return ElemId{actor, counter};
}

void write_optional_elem_id(Writer& w, const std::optional<ElemId>& e) {
  // An absent id takes up the tag alone, so an id made of zeros is not confused with none.
  w.tag(e.has_value());
  if (e) write_elem_id(w, *e);
}

ReadResult<std::optional<ElemId>> read_optional_elem_id(Reader& r) {
  NOLVI_READ(present, r.tag());
  if (!present) return std::optional<ElemId>();
  NOLVI_READ(e, read_elem_id(r));
  return std::optional<ElemId>(e);
}

void write_side(Writer& w, Side side) { w.variant(static_cast<std::uint32_t>(side)); }

ReadResult<Side> read_side(Reader& r) {
  NOLVI_READ(side, r.variant(2));
  // The variant read limits the number to 0 or 1 before the cast, so a larger one fails as a read
  // error.
  return static_cast<Side>(side);
}

void write_char(Writer& w, char32_t ch) {
  // The character goes out as a short text, which puts its byte length in front. U+00E9 becomes
  // the length 2, then the bytes C3 A9.
  std::string bytes;
  utf8::append(bytes, ch);
  w.text(bytes);
}

ReadResult<char32_t> read_char(Reader& r) {
  NOLVI_READ(bytes, r.bytes_view());
  // UTF-8 needs one to four bytes for a character, so other lengths are refused before any
  // decoding.
  if (bytes.empty() || bytes.size() > 4) return std::unexpected(compact::ReadError::BadUtf8);
  auto decoded =
      utf8::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Four bytes can also hold several characters: "ab" passes the length test, decodes to two
  // characters and is refused here.
  if (!decoded || decoded->size() != 1) return std::unexpected(compact::ReadError::BadUtf8);
  return (*decoded)[0];
}

// Reads what write_optional_u64 in the header writes; the tag keeps a present 0 apart from no
// value.
ReadResult<std::optional<std::uint64_t>> read_optional_u64(Reader& r) {
  NOLVI_READ(present, r.tag());
  if (!present) return std::optional<std::uint64_t>();
  NOLVI_READ(v, r.u64());
  return std::optional<std::uint64_t>(v);
}

void write_frontier_list(Writer& w, const std::vector<std::pair<ActorId, Hlc>>& list) {
  // Entries go out in the order given and a repeated actor is not merged, so the reader returns
  // the same list.
  w.count(list.size());
  for (const auto& [actor, clock] : list) {
    w.u64(actor);
    write_hlc(w, clock);
  }
}

ReadResult<std::vector<std::pair<ActorId, Hlc>>> read_frontier_list(Reader& r) {
  return r.list<std::pair<ActorId, Hlc>>([](Reader& rr) -> ReadResult<std::pair<ActorId, Hlc>> {
    NOLVI_READ(actor, rr.u64());
    NOLVI_READ(clock, read_hlc(rr));
    return std::pair(actor, clock);
  });
}

void write_delete_frontier(Writer& w, const DeleteFrontier& f) {
  w.variant(static_cast<std::uint32_t>(f.kind));
  // A Seen frontier with an empty list still writes a count of 0, while an Unrecorded one stops
  // after its number. The two therefore stay distinct on the wire.
  if (f.kind == DeleteFrontier::Kind::Seen) write_frontier_list(w, f.seen);
}

ReadResult<DeleteFrontier> read_delete_frontier(Reader& r) {
  NOLVI_READ(kind, r.variant(2));
  if (kind == 0) return DeleteFrontier::unrecorded();
  NOLVI_READ(seen, read_frontier_list(r));
  return DeleteFrontier::of(std::move(seen));
}

using sync_protocol::overloaded;

void write_op_record(Writer& w, const OpRecord& record) {
  write_op_id(w, record.id);
  // The position of the type within the op variant is its number on the wire. Reordering those
  // types would change the format and break the match with the cases in read_record.
  w.variant(static_cast<std::uint32_t>(record.op.index()));
  std::visit(overloaded{
                 [&](const CreateBlock& op) {
                   w.u64(op.block);
                   write_parent(w, op.parent);
                   write_pos(w, op.pos);
                   w.text(op.kind);
                 },
                 [&](const MoveBlock& op) {
                   w.u64(op.block);
                   write_parent(w, op.parent);
                   write_pos(w, op.pos);
                 },
                 [&](const DeleteBlock& op) {
                   w.u64(op.block);
                   write_delete_frontier(w, op.frontier);
                 },
                 [&](const SetType& op) {
                   w.u64(op.block);
                   w.text(op.kind);
                 },
                 [&](const InsertText& op) {
                   w.u64(op.block);
                   write_elem_id(w, op.id);
                   write_optional_elem_id(w, op.anchor);
                   write_side(w, op.side);
                   write_char(w, op.ch);
                 },
                 [&](const DeleteText& op) {
                   w.u64(op.block);
                   write_elem_id(w, op.target);
                 },
             },
             record.op);
}

namespace {

ReadResult<OpRecord> read_record(Reader& r, bool format1) {
  NOLVI_READ(id, read_op_id(r));
  NOLVI_READ(variant, r.variant(6));
  // Each op type writes its block first, so it can be read once before the switch.
  NOLVI_READ(block, r.u64());
  switch (variant) {
    case 0: {
      NOLVI_READ(parent, read_parent(r));
      NOLVI_READ(pos, read_pos(r));
      NOLVI_READ(kind, r.text());
      return OpRecord{id, CreateBlock{block, parent, std::move(pos), std::move(kind)}};
    }
    case 1: {
      NOLVI_READ(parent, read_parent(r));
      NOLVI_READ(pos, read_pos(r));
      return OpRecord{id, MoveBlock{block, parent, std::move(pos)}};
    }
    case 2: {
      // A format-1 delete ends at its block. Reading on for a frontier would consume bytes of the
      // next record when the record sits in a snapshot's buffered list.
      if (format1) return OpRecord{id, DeleteBlock{block, DeleteFrontier::unrecorded()}};
      NOLVI_READ(frontier, read_delete_frontier(r));
      return OpRecord{id, DeleteBlock{block, std::move(frontier)}};
    }
    case 3: {
      NOLVI_READ(kind, r.text());
      return OpRecord{id, SetType{block, std::move(kind)}};
    }
    case 4: {
      NOLVI_READ(elem, read_elem_id(r));
      NOLVI_READ(anchor, read_optional_elem_id(r));
      NOLVI_READ(side, read_side(r));
      NOLVI_READ(ch, read_char(r));
      return OpRecord{id, InsertText{block, elem, anchor, side, ch}};
    }
    // With six choices and 0 to 4 handled above, this is number 5, a text deletion.
    default: {
      NOLVI_READ(target, read_elem_id(r));
      return OpRecord{id, DeleteText{block, target}};
    }
  }
}

}  // namespace

// These two fix the format flag, giving functions that take the reader alone and so can serve as
// element readers for a list.
ReadResult<OpRecord> read_op_record(Reader& r) { return read_record(r, false); }
ReadResult<OpRecord> read_op_record_v1(Reader& r) { return read_record(r, true); }

}  // namespace nolvi::sync_mappings_wire::wire
