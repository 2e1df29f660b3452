/*
 * Checks decoded ops and snapshots against the protocol's rules and reports the first broken rule
 * as a PayloadInvalid, or an empty result when none is broken. An op is judged in two stages:
 * check_op looks at the record and its envelope actor alone, while check_op_in_state compares it
 * with what an engine already holds and does not repeat the first stage's rules. check_snapshot
 * needs no engine: it builds its own sets of applied ids and text elements, and later sections are
 * checked against them. Both check_op and check_snapshot run check_shape, so a buffered op meets
 * the same shape rules as one arriving alone. Engine and payload are only read, so a refusal
 * leaves both as they were.
 */
#include "sync-protocol/validate.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "sync-engine/text_seq.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/overloaded.hpp"

namespace nolvi::sync_protocol {

using namespace sync_engine;
using Kind = PayloadInvalid::Kind;

std::string PayloadInvalid::text() const {
  switch (kind) {
    case Kind::UnknownVersion: return "unknown payload version " + option_text(version);
    case Kind::TooLarge:
      return fmt::format("payload of {} bytes exceeds the {}-byte cap", size, cap);
    case Kind::Undecodable: return "payload does not decode";
    case Kind::BaselineActor: return "op id minted by the BASELINE actor";
    case Kind::ClockBound: return "HLC at a numeric bound";
    case Kind::CounterBound: return "element counter past its sanctioned ceiling";
    case Kind::DuplicateElement: return "duplicate text element id";
    case Kind::BufferedNotApplied: return "buffered op absent from the snapshot's applied set";
    case Kind::ImpossibleAnchor: return "anchor shape the sequence cannot hold";
    case Kind::MoveLogOrder: return "move log not strictly ascending";
    case Kind::WrongBlock: return "text op addressed under the wrong block";
    case Kind::EnvelopeMismatch: return "payload disagrees with its envelope coordinates";
    case Kind::TrashParent: return "create or move names the trash as its parent";
    case Kind::FrontierOrder: return "frontier not strictly ascending";
    case Kind::FrontierTooLong:
      return fmt::format("delete frontier past {} entries", DELETE_FRONTIER_CAP);
    case Kind::BufferedDuplicate: return "text element id already held by a buffered insert";
  }
  // Reached when `kind` holds a value that has no case above; without a default label, a compiler
  // can still warn about an enumerator left out.
  return "payload does not decode";
}

namespace validate {
namespace {

std::unexpected<PayloadInvalid> refuse(Kind kind) {
  return std::unexpected(PayloadInvalid::of(kind));
}

// A clock a real actor wrote: physical at least 1, both halves below the bound.
bool written_clock_ok(const Hlc& c) {
  // A logical half of 0 is fine: (1, 0) passes, while (0, 5) fails, as physical 0 is kept for the
  // seed.
  return c.physical != 0 && c.physical < NUMERIC_BOUND && c.logical < NUMERIC_BOUND;
}

// An applied op id: within the bound, and physical 0 exactly for the seed's
// BASELINE actor.
bool applied_id_ok(const OpId& id) {
  if (id.clock.physical >= NUMERIC_BOUND || id.clock.logical >= NUMERIC_BOUND) return false;
  // Compares two truths, so both mismatches fail: physical 0 from an ordinary actor, and physical
  // 7 from BASELINE_ACTOR.
  return (id.clock.physical == 0) == (id.actor == BASELINE_ACTOR);
}

Validation check_frontier_entries(const std::vector<std::pair<ActorId, Hlc>>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [actor, clock] = entries[i];
    if (actor == BASELINE_ACTOR) return refuse(Kind::BaselineActor);
    // `<=` refuses repeats as well as disorder: actors 3, 7, 7 fail at the third entry, so an
    // actor has at most one clock in a frontier.
    if (i > 0 && actor <= entries[i - 1].first) return refuse(Kind::FrontierOrder);
    if (!written_clock_ok(clock)) return refuse(Kind::ClockBound);
  }
  return {};
}

Validation check_delete_frontier(const DeleteFrontier& frontier) {
  if (frontier.kind != DeleteFrontier::Kind::Seen) return {};
  // Exactly DELETE_FRONTIER_CAP entries still pass; the size is tested first so that an overlong
  // list is refused without being walked.
  if (frontier.seen.size() > DELETE_FRONTIER_CAP) return refuse(Kind::FrontierTooLong);
  return check_frontier_entries(frontier.seen);
}

// Holds the rules that need neither envelope nor engine. The id is checked before the visit, so
// the branches deal only with what is particular to their op.
Validation check_shape(const OpRecord& record) {
  if (record.id.actor == BASELINE_ACTOR) return refuse(Kind::BaselineActor);
  if (!written_clock_ok(record.id.clock)) return refuse(Kind::ClockBound);
  return std::visit(
      overloaded{
          [](const CreateBlock& op) -> Validation {
            if (op.parent.kind == Parent::Kind::Trash) return refuse(Kind::TrashParent);
            return {};
          },
          [](const MoveBlock& op) -> Validation {
            if (op.parent.kind == Parent::Kind::Trash) return refuse(Kind::TrashParent);
            return {};
          },
          [](const DeleteBlock& op) -> Validation { return check_delete_frontier(op.frontier); },
          [](const SetType&) -> Validation { return {}; },
          [](const InsertText& op) -> Validation {
            if (op.id.actor == BASELINE_ACTOR) return refuse(Kind::BaselineActor);
            if (op.id.counter >= NUMERIC_BOUND) return refuse(Kind::CounterBound);
            if (op.anchor && op.anchor->counter >= NUMERIC_BOUND) return refuse(Kind::CounterBound);
            // An insert cannot anchor to itself, and one without an anchor has nothing to stand to
            // the left of, so it must not use Side::Left.
            if ((op.anchor && *op.anchor == op.id) || (!op.anchor && op.side == Side::Left)) {
              return refuse(Kind::ImpossibleAnchor);
            }
            return {};
          },
          [](const DeleteText& op) -> Validation {
            // The target's actor is not restricted: characters of the BASELINE actor can be
            // deleted too.
            if (op.target.counter >= NUMERIC_BOUND) return refuse(Kind::CounterBound);
            return {};
          },
      },
      record.op);
}

// Whether `elem` is held by the text of a block other than `block`.
bool lives_elsewhere(const Engine& engine, BlockId block, ElemId elem) {
  // Walks the texts of all blocks, so the cost grows with their number; elements of inserts still
  // buffered are not looked at here.
  for (const auto& [other, seq] : engine.texts()) {
    if (other != block && seq.contains(elem)) return true;
  }
  return false;
}

struct OpIdHash {
  std::size_t operator()(const OpId& id) const noexcept {
    std::uint64_t h = id.clock.physical * 0x9E3779B97F4A7C15ull;
    h ^= id.clock.logical + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= id.actor + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

Validation check_op(const OpRecord& record, ActorId envelope_actor) {
  if (record.id.actor != envelope_actor) return refuse(Kind::EnvelopeMismatch);
  if (auto shape = check_shape(record); !shape) return shape;
  // An actor may mint element ids only in its own name; otherwise it could claim an id that
  // another actor will use.
  if (const auto* insert = std::get_if<InsertText>(&record.op);
      insert && insert->id.actor != envelope_actor) {
    return refuse(Kind::EnvelopeMismatch);
  }
  return {};
}

Validation check_op_in_state(const Engine& engine, const OpRecord& record) {
  // Must come first: a redelivered insert finds its own element in the text and would otherwise be
  // refused as DuplicateElement.
  if (engine.applied().contains(record.id)) return {};  // a duplicate changes nothing
  if (const auto* insert = std::get_if<InsertText>(&record.op)) {
    const TextSeq* seq = engine.text(insert->block);
    if (seq != nullptr && seq->contains(insert->id)) return refuse(Kind::DuplicateElement);
    // Not a duplicate op (that was accepted above), so a buffered insert
    // with this element id is another op claiming the same character.
    if (engine.buffered_holds_elem(insert->block, insert->id))
      return refuse(Kind::BufferedDuplicate);
    // An anchor held by no block passes, since it may still be on its way. One found in another
    // block is refused: an insert for block A anchored to a character of block B gives WrongBlock.
    if (insert->anchor && insert->anchor->actor != BASELINE_ACTOR &&
        lives_elsewhere(engine, insert->block, *insert->anchor)) {
      return refuse(Kind::WrongBlock);
    }
  } else if (const auto* del = std::get_if<DeleteText>(&record.op)) {
    if (del->target.actor != BASELINE_ACTOR && lives_elsewhere(engine, del->block, del->target)) {
      return refuse(Kind::WrongBlock);
    }
  }
  return {};
}

Validation check_snapshot(const Snapshot& s) {
  if (s.actor == BASELINE_ACTOR) return refuse(Kind::BaselineActor);
  if (s.clock.physical >= NUMERIC_BOUND || s.clock.logical >= NUMERIC_BOUND)
    return refuse(Kind::ClockBound);
  if (s.counter >= NUMERIC_BOUND) return refuse(Kind::CounterBound);

  // Filled before the other sections because the buffered ops are looked up in it at the end; an
  // id listed twice simply collapses into one.
  std::unordered_set<OpId, OpIdHash> applied;
  applied.reserve(s.applied.size());
  for (const auto& id : s.applied) {
    if (!applied_id_ok(id)) return refuse(Kind::ClockBound);
    applied.insert(id);
  }

  for (std::size_t i = 0; i < s.moves.size(); ++i) {
    const auto& move = s.moves[i];
    if (!applied_id_ok(move.id)) return refuse(Kind::ClockBound);
    if (i > 0 && !(s.moves[i - 1].id < move.id)) return refuse(Kind::MoveLogOrder);
    const bool to_trash = move.parent.kind == Parent::Kind::Trash;
    // A move carries a frontier exactly when its parent is the trash; a trash move without one and
    // an ordinary move with one are both refused.
    if (to_trash != move.frontier.has_value()) return refuse(Kind::Undecodable);
    if (move.frontier) {
      if (auto f = check_delete_frontier(*move.frontier); !f) return f;
    }
  }

  for (std::size_t i = 0; i < s.frontiers.size(); ++i) {
    if (i > 0 && s.frontiers[i].first <= s.frontiers[i - 1].first)
      return refuse(Kind::FrontierOrder);
    if (auto f = check_frontier_entries(s.frontiers[i].second); !f) return f;
  }

  for (const auto& type : s.types) {
    if (!applied_id_ok(type.writer)) return refuse(Kind::ClockBound);
  }

  // Outlives its loop because buffered inserts are compared with it below. Entries naming the same
  // block share one set, so an id repeated across them is still caught.
  std::unordered_map<BlockId, std::unordered_set<ElemId, ElemIdHash>> texts;
  for (const auto& entry : s.texts) {
    auto& seen = texts[entry.block];
    for (const auto& elem : entry.elems) {
      if (elem.id.counter >= NUMERIC_BOUND) return refuse(Kind::CounterBound);
      // The element joins `seen` only after this test, so an anchor must come earlier in the list:
      // a, then b anchored to a, passes; the reverse order, or an element anchored to itself, does
      // not.
      if ((!elem.anchor && elem.side == Side::Left) ||
          (elem.anchor && !seen.contains(*elem.anchor))) {
        return refuse(Kind::ImpossibleAnchor);
      }
      if (!seen.insert(elem.id).second) return refuse(Kind::DuplicateElement);
    }
  }

  // The element ids of the buffered inserts met so far, per block, with the
  // op that carries each; the same op listed twice is one op.
  std::unordered_map<BlockId, std::unordered_map<ElemId, OpId, ElemIdHash>> waiting;
  for (const auto& record : s.buffered) {
    if (auto shape = check_shape(record); !shape) return shape;
    if (!applied.contains(record.id)) return refuse(Kind::BufferedNotApplied);
    if (const auto* insert = std::get_if<InsertText>(&record.op)) {
      auto it = texts.find(insert->block);
      if (it != texts.end() && it->second.contains(insert->id))
        return refuse(Kind::DuplicateElement);
      // try_emplace keeps the first holder: if op 1 and op 2 both insert element e in one block,
      // `held` still names op 1 and the ids differ, so the snapshot is refused.
      auto [held, fresh] = waiting[insert->block].try_emplace(insert->id, record.id);
      if (!fresh && held->second != record.id) return refuse(Kind::BufferedDuplicate);
    }
  }
  return {};
}

}  // namespace validate
}  // namespace nolvi::sync_protocol
