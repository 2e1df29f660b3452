/*
 * Merges two snapshots of one page into a third. A first pass refuses the pair if a record held
 * under one id differs between them, and this lets the merge keep whichever copy it meets first.
 * The collections are then united in ordered maps, written out in the order a snapshot needs, and
 * loaded into an engine that retries the buffered ops. Both inputs stay unchanged.
 */
#include "sync-engine/join.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace nolvi::sync_engine {

namespace {
constexpr const char* DIVERGENT = "not two views of one op history (divergent lineage)";

// `deleted` is left out on purpose: one replica may have seen a delete that the other has not, and
// the merge reconciles that.
bool same_element(const TextElem& x, const TextElem& y) {
  return x.anchor == y.anchor && x.side == y.side && x.ch == y.ch;
}

bool same_move(const MoveEntry& x, const MoveEntry& y) {
  return x.block == y.block && x.parent == y.parent && x.pos == y.pos && x.frontier == y.frontier;
}

bool same_type(const TypeEntry& x, const TypeEntry& y) {
  return x.block == y.block && x.kind == y.kind;
}

// Records of both snapshots keyed by `key`; the first pair with one key and
// different records is the conflict.
template <class T, class Key, class KeyOf, class Same>
std::optional<Key> first_conflict(const std::vector<T>& a, const std::vector<T>& b, KeyOf key_of,
                                  Same same) {
  // Points into `a` and `b`, so nothing is copied. Both lists share the map, so a conflicting
  // repeat inside one list is found too.
  std::map<Key, const T*> seen;
  for (const std::vector<T>* side : {&a, &b}) {
    for (const T& rec : *side) {
      auto [it, inserted] = seen.try_emplace(key_of(rec), &rec);
      if (!inserted && !same(*it->second, rec)) return it->first;
    }
  }
  return std::nullopt;
}

std::set<ElemId> baseline_elements(const TextEntry& t) {
  std::set<ElemId> out;
  for (const TextElem& e : t.elems) {
    if (e.id.actor == BASELINE_ACTOR) out.insert(e.id);
  }
  return out;
}
}  // namespace

// `subject` has to hold the id type that belongs to `kind`; std::get throws on a mismatch.
std::string JoinError::text() const {
  switch (kind) {
    case Kind::Baseline:
      return "snapshots carry different baselines for block " +
             to_text_block(std::get<BlockId>(subject)) + " — not joinable";
    case Kind::Element:
      return "snapshots disagree on element " + to_text(std::get<ElemId>(subject)) + " — " +
             DIVERGENT;
    case Kind::MoveOp:
      return "snapshots disagree on move op " + to_text(std::get<OpId>(subject)) + " — " +
             DIVERGENT;
    case Kind::TypeWriter:
      return "snapshots disagree on type writer " + to_text(std::get<OpId>(subject)) + " — " +
             DIVERGENT;
    case Kind::BufferedOp:
      return "snapshots disagree on buffered op " + to_text(std::get<OpId>(subject)) + " — " +
             DIVERGENT;
  }
  return {};
}

std::expected<void, JoinError> check_joinable(const Snapshot& a, const Snapshot& b) {
  std::map<BlockId, const TextEntry*> texts_b;
  for (const TextEntry& t : b.texts) texts_b.try_emplace(t.block, &t);
  std::map<BlockId, const TextEntry*> texts_a;
  for (const TextEntry& t : a.texts) texts_a.try_emplace(t.block, &t);
  for (const auto& [block, ta] : texts_a) {
    auto tb = texts_b.find(block);
    // Compares seeded ids only, and only for blocks with a text on both sides. Seeds of 5 and 7
    // characters conflict here; seeds of equal length with different characters pass and are
    // caught by the element check below.
    if (tb != texts_b.end() && baseline_elements(*ta) != baseline_elements(*tb->second)) {
      return std::unexpected(JoinError{JoinError::Kind::Baseline, block});
    }
  }

  // The block is part of the key because seeded ids start from counter 0 in each block and so
  // repeat across blocks.
  std::map<std::pair<BlockId, ElemId>, const TextElem*> elems;
  for (const Snapshot* s : {&a, &b}) {
    for (const TextEntry& t : s->texts) {
      for (const TextElem& e : t.elems) {
        auto [it, inserted] = elems.try_emplace({t.block, e.id}, &e);
        if (!inserted && !same_element(*it->second, e)) {
          return std::unexpected(JoinError{JoinError::Kind::Element, e.id});
        }
      }
    }
  }
  if (auto id = first_conflict<MoveEntry, OpId>(
          a.moves, b.moves, [](const MoveEntry& m) { return m.id; }, same_move)) {
    return std::unexpected(JoinError{JoinError::Kind::MoveOp, *id});
  }
  if (auto id = first_conflict<TypeEntry, OpId>(
          a.types, b.types, [](const TypeEntry& t) { return t.writer; }, same_type)) {
    return std::unexpected(JoinError{JoinError::Kind::TypeWriter, *id});
  }
  if (auto id = first_conflict<OpRecord, OpId>(
          a.buffered, b.buffered, [](const OpRecord& r) { return r.id; },
          [](const OpRecord& x, const OpRecord& y) { return x.op == y.op; })) {
    return std::unexpected(JoinError{JoinError::Kind::BufferedOp, *id});
  }
  return {};
}

namespace {
// A block's elements written parent first; none when some element's anchor
// is not among them.
std::optional<std::vector<TextElem>> parent_first(const std::map<ElemId, TextElem>& elems) {
  std::map<std::optional<ElemId>, std::vector<const TextElem*>> by_anchor;
  for (const auto& [id, e] : elems) by_anchor[e.anchor].push_back(&e);
  std::vector<TextElem> out;
  out.reserve(elems.size());
  std::vector<const TextElem*> stack;
  auto push_children = [&](const std::optional<ElemId>& anchor) {
    auto it = by_anchor.find(anchor);
    if (it == by_anchor.end()) return;
    // Pushed in reverse so that the child with the smallest id is popped first, which makes the
    // output order depend on the elements alone.
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  };
  push_children(std::nullopt);
  while (!stack.empty()) {
    const TextElem* e = stack.back();
    stack.pop_back();
    out.push_back(*e);
    push_children(e->id);
  }
  // An element whose anchor is missing, or whose anchors form a loop, is never reached from the
  // roots and leaves the output short.
  if (out.size() != elems.size()) return std::nullopt;
  return out;
}
}  // namespace

EngineResult<Snapshot> join(const Snapshot& a, const Snapshot& b) {
  if (auto ok = check_joinable(a, b); !ok) return std::unexpected(EngineError{ok.error().text()});

  Snapshot j;
  // The result continues as the replica of `a`, so swapping the arguments changes the actor and
  // possibly the counter.
  j.actor = a.actor;
  j.clock = std::max(a.clock, b.clock);

  std::set<OpId> applied(a.applied.begin(), a.applied.end());
  applied.insert(b.applied.begin(), b.applied.end());
  j.applied.assign(applied.begin(), applied.end());

  // Keyed by op id, so the moves come out strictly ascending, as the snapshot's move log must be.
  std::map<OpId, MoveEntry> moves;
  std::map<BlockId, TypeEntry> types;
  std::map<BlockId, std::map<ElemId, TextElem>> texts;
  std::map<OpId, OpRecord> buffered;
  std::map<BlockId, std::map<ActorId, Hlc>> frontiers;
  for (const Snapshot* s : {&a, &b}) {
    for (const MoveEntry& m : s->moves) moves.try_emplace(m.id, m);
    for (const TypeEntry& t : s->types) {
      auto [it, inserted] = types.try_emplace(t.block, t);
      // The greatest writer wins: with equal clocks, actor 3 beats actor 2.
      if (!inserted && it->second.writer < t.writer) it->second = t;
    }
    for (const TextEntry& t : s->texts) {
      auto& block = texts[t.block];
      for (const TextElem& e : t.elems) {
        auto [it, inserted] = block.try_emplace(e.id, e);
        // A delete seen by either side sticks, whichever snapshot comes first.
        if (!inserted) it->second.deleted = it->second.deleted || e.deleted;
      }
    }
    for (const OpRecord& r : s->buffered) buffered.try_emplace(r.id, r);
    for (const auto& [block, list] : s->frontiers) {
      auto& m = frontiers[block];
      for (const auto& [actor, clock] : list) {
        auto [it, inserted] = m.try_emplace(actor, clock);
        if (!inserted) it->second = std::max(it->second, clock);
      }
    }
  }
  for (auto& [id, m] : moves) j.moves.push_back(std::move(m));
  for (auto& [block, t] : types) j.types.push_back(std::move(t));
  for (const auto& [block, elems] : texts) {
    auto ordered = parent_first(elems);
    if (!ordered)
      return std::unexpected(
          EngineError{"joined sequence is not parent-closed (malformed snapshot)"});
    j.texts.push_back({block, std::move(*ordered)});
  }
  for (auto& [id, r] : buffered) {
    if (const auto* ins = std::get_if<InsertText>(&r.op)) {
      auto t = texts.find(ins->block);
      // One side may still buffer an insert that the other has integrated; the element is already
      // in the text, so the buffered copy is dropped. This reads `texts`, which therefore must not
      // be moved from above.
      if (t != texts.end() && t->second.contains(ins->id)) continue;
    }
    j.buffered.push_back(std::move(r));
  }
  for (const auto& [block, m] : frontiers)
    j.frontiers.emplace_back(block, FrontierList(m.begin(), m.end()));
  // `b` may hold elements of this actor that `a` lacks. With a counter of 5 in `a` and element 8
  // in the joined texts, the result is at least 9, so new ids do not collide. The texts and buffer
  // of `j` have to be filled before this call.
  j.counter = std::max(a.counter, Engine::next_counter_floor(a.actor, j));

  auto engine = Engine::from_snapshot(a.actor, j);
  if (!engine) return std::unexpected(engine.error());
  // An op buffered on one side may depend on something only the other side had, so it can
  // integrate now.
  engine->drain_buffered();
  return engine->snapshot();
}

}  // namespace nolvi::sync_engine
