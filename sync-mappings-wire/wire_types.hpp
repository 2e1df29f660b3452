#pragma once
// Readers and writers of the engine's shared types in the mapping wire
// codec: clocks, op ids, parents, positions, element ids, sides, single
// characters, delete frontiers and op records.

#include <cstdint>
#include <optional>

#include "sync-engine/ids.hpp"
#include "sync-protocol/compact.hpp"

namespace nolvi::sync_mappings_wire::wire {

namespace compact = sync_protocol::compact;
using compact::Reader;
using compact::ReadResult;
using compact::Writer;

// Over a Writer, or a compact::Measure of what a Writer would append.
template <class W>
void write_hlc(W& w, const sync_engine::Hlc& h) {
  w.u64(h.physical);
  w.u64(h.logical);
}
ReadResult<sync_engine::Hlc> read_hlc(Reader& r);

void write_op_id(Writer& w, const sync_engine::OpId& id);
ReadResult<sync_engine::OpId> read_op_id(Reader& r);

void write_parent(Writer& w, const sync_engine::Parent& p);
ReadResult<sync_engine::Parent> read_parent(Reader& r);

void write_pos(Writer& w, const sync_engine::Pos& pos);
ReadResult<sync_engine::Pos> read_pos(Reader& r);

void write_elem_id(Writer& w, const sync_engine::ElemId& e);
ReadResult<sync_engine::ElemId> read_elem_id(Reader& r);
void write_optional_elem_id(Writer& w, const std::optional<sync_engine::ElemId>& e);
ReadResult<std::optional<sync_engine::ElemId>> read_optional_elem_id(Reader& r);

void write_side(Writer& w, sync_engine::Side side);
ReadResult<sync_engine::Side> read_side(Reader& r);

// One character: its UTF-8 length, then its bytes.
void write_char(Writer& w, char32_t ch);
ReadResult<char32_t> read_char(Reader& r);

template <class W>
void write_optional_u64(W& w, const std::optional<std::uint64_t>& v) {
  w.tag(v.has_value());
  if (v) w.u64(*v);
}
ReadResult<std::optional<std::uint64_t>> read_optional_u64(Reader& r);

// A list of (ActorId, Hlc): delete frontiers and per-block frontiers.
void write_frontier_list(
    Writer& w, const std::vector<std::pair<sync_engine::ActorId, sync_engine::Hlc>>& list);
ReadResult<std::vector<std::pair<sync_engine::ActorId, sync_engine::Hlc>>> read_frontier_list(
    Reader& r);

void write_delete_frontier(Writer& w, const sync_engine::DeleteFrontier& f);
ReadResult<sync_engine::DeleteFrontier> read_delete_frontier(Reader& r);

// The current record form; also the element of a snapshot's buffered list.
void write_op_record(Writer& w, const sync_engine::OpRecord& record);
ReadResult<sync_engine::OpRecord> read_op_record(Reader& r);
// Format 1: a DeleteBlock carries only its block and reads as Unrecorded.
ReadResult<sync_engine::OpRecord> read_op_record_v1(Reader& r);

}  // namespace nolvi::sync_mappings_wire::wire
